// Feeds damaged archives to the reader: every open, enumeration and lookup must end in a
// value or an error, never a crash, a hang or an allocation the file cannot justify.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "archive_test_support.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"

namespace tarnwick::dat {
namespace {

namespace fs = std::filesystem;
using common::load_u32;
using common::load_u64;
using Bytes = std::vector<std::uint8_t>;
using testing::memory_file;

// A namespace label and file id that seed_archive wrote, used to check lookups on the intact and
// damaged archives.
struct Key {
  std::string ns;
  std::uint32_t id;
};

// A writer-made archive with compressed, raw and empty payloads in three namespaces.
Bytes seed_archive(std::vector<Key>& keys) {
  // Only a unique name is needed: mkstemp creates the file, its descriptor is closed at once, and
  // the writer is given the path.
  std::string tmpl = (fs::temp_directory_path() / "rpk-fuzz-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  const fs::path path = tmpl;

  // A fixed seed makes the seed archive the same on every run.
  std::mt19937 rng(17);
  auto writer = RpkStreamWriter::create(path).value();
  const char* labels[] = {"eor/portal", "eor/cell", "eor/local"};
  for (std::uint32_t i = 0; i < 36; ++i) {
    const std::string ns = labels[i % 3];
    // For example, i = 7 gives 0x01000000 * 2 + 259 = 0x02000103. i * 37 stays below 0x01000000,
    // so every id is distinct.
    const std::uint32_t id = 0x01000000u * (i % 5) + i * 37;
    // Payload sizes run from 0 to 599, so empty payloads can occur.
    Bytes data(rng() % 600);
    // Every fourth payload is random bytes; the rest repeat a five-letter cycle.
    if (i % 4 == 0) {
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    } else {
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>('a' + k % 5);
    }
    EXPECT_TRUE(writer.add(ns, id, i, data));
    keys.push_back({ns, id});
  }
  EXPECT_TRUE(std::move(writer).finish());

  // The archive is read back into memory and the file removed, so each iteration below works only
  // on in-memory copies.
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::istreambuf_iterator<char>(in), {});
  fs::remove(path);
  return bytes;
}

// Writes only when the whole value fits. After a truncation, fields past the end are silently left
// out. Values are stored in host byte order.
template <class T>
void store(Bytes& b, std::size_t at, T v) {
  if (at + sizeof(T) <= b.size()) std::memcpy(b.data() + at, &v, sizeof(T));
}

// Values near the edges the checks care about.
std::uint64_t interesting(std::mt19937_64& rng, std::uint64_t file_size) {
  // The list includes the file size and its neighbours, 32-bit edges, the entry limit and its
  // successor, and the top of the 64-bit range. The last pick is a fresh random value.
  const std::uint64_t picks[] = {0,
                                 1,
                                 23,
                                 24,
                                 28,
                                 59,
                                 60,
                                 file_size,
                                 file_size - 1,
                                 file_size + 1,
                                 0x7FFFFFFF,
                                 0xFFFFFFFF,
                                 0x100000000,
                                 RPK_MAX_ENTRIES,
                                 RPK_MAX_ENTRIES + 1ull,
                                 ~0ull,
                                 ~0ull - 59,
                                 rng()};
  return picks[rng() % std::size(picks)];
}

// The header fields are always read from the undamaged seed: the entry count at 8, the index
// offset at 12 and the metadata size at 20. The metadata block ends where the index starts. One of
// six kinds of damage is applied per call.
Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  const std::uint64_t index_offset = load_u64(seed.data() + 12);
  const std::uint32_t entry_count = load_u32(seed.data() + 8);
  const std::uint32_t metadata_size = load_u32(seed.data() + 20);
  const std::uint64_t metadata_offset = index_offset - metadata_size;
  switch (rng() % 6) {
    case 0: {  // bit flips, anywhere
      const int flips = 1 + static_cast<int>(rng() % 8);
      // Each flip XORs one bit of a random byte.
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    }
    case 1: {  // bit flips in the structures, where they reach the checks
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Half the flips land in the header and half from the start of the metadata to the end of
        // the file, which covers the index.
        const std::size_t at = rng() % 2 == 0 ? rng() % RpkHeader::kSize
                                              : metadata_offset + rng() % (b.size() - metadata_offset);
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      break;
    }
    case 2:  // truncation
      // The new length is 0 to size - 1, so the file always loses at least one byte.
      b.resize(rng() % b.size());
      break;
    // A header word at offset 4, 8 or 20, or the 64-bit field at 12, is set to an edge value.
    case 3: {  // a header field
      const std::uint64_t v = interesting(rng, b.size());
      switch (rng() % 4) {
        case 0:
          store(b, 4, static_cast<std::uint32_t>(v));
          break;
        case 1:
          store(b, 8, static_cast<std::uint32_t>(v));
          break;
        case 2:
          store(b, 12, v);
          break;
        default:
          store(b, 20, static_cast<std::uint32_t>(v));
          break;
      }
      break;
    }
    case 4: {  // a field of one index entry
      // Entries are located with the seed's index offset, so the damage lands on a real entry of
      // the index.
      const std::size_t at = index_offset + RpkEntry::kSize * (rng() % entry_count);
      const std::uint64_t v = interesting(rng, b.size());
      switch (rng() % 6) {
        case 0:
          store(b, at + 32, static_cast<std::uint32_t>(v));
          break;  // file_id
        case 1:
          store(b, at + 40, v);
          break;  // offset
        case 2:
          store(b, at + 48, static_cast<std::uint32_t>(v));
          break;  // size
        case 3:
          store(b, at + 52, static_cast<std::uint32_t>(v));
          break;  // comp_size
        case 4:
          store(b, at + 56, static_cast<std::uint8_t>(rng()));
          break;  // flags
        default:
          store(b, at + rng() % 32, static_cast<std::uint8_t>(rng()));
          break;  // label
      }
      break;
    }
    default: {  // a field of the metadata
      // The metadata starts with a 4-byte count, and the record count comes from what follows it.
      const std::uint32_t records = (metadata_size - 4) / RpkNamespaceIndexEntry::kSize;
      const std::size_t at = metadata_offset + 4 + RpkNamespaceIndexEntry::kSize * (rng() % records);
      const std::uint64_t v = interesting(rng, b.size());
      switch (rng() % 4) {
        case 0:
          store(b, metadata_offset, static_cast<std::uint32_t>(v));
          break;  // count
        case 1:
          store(b, at + 32, static_cast<std::uint32_t>(v));
          break;  // start_index
        case 2:
          store(b, at + 36, static_cast<std::uint32_t>(v));
          break;  // entry_count
        default:
          store(b, at + rng() % 32, static_cast<std::uint8_t>(rng()));
          break;
      }
      break;
    }
  }
  return b;
}

// Peak resident memory of this process in KiB, reset first where the kernel allows it.
long peak_rss_kib() {
  // Reads VmHWM from the status file; it returns 0 when the file or line is missing.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
void reset_peak_rss() {
  // Writing 5 to clear_refs resets the peak resident size on kernels that support it. A failed
  // write is ignored.
  std::ofstream("/proc/self/clear_refs") << "5";
}

TEST(RpkReaderFuzz, DamagedArchivesNeverCrashHangOrOverAllocate) {
  std::vector<Key> keys;
  // The undamaged archive must serve every key before any damage, so later failures can be blamed
  // on the mutations.
  const Bytes seed = seed_archive(keys);
  {
    auto reader = RpkReader::from_source(memory_file(seed)).value();
    for (const auto& k : keys) ASSERT_TRUE(reader.get_file_in_namespace(k.ns, k.id)) << k.ns << " " << k.id;
  }

  reset_peak_rss();
  const long rss_before = peak_rss_kib();
  std::mt19937_64 rng(0x5EED);
  // Error variant indexes are collected so that the end of the test can check which checks were
  // reached.
  std::set<std::size_t> open_errors, read_errors;
  int opened = 0;
  constexpr int kIterations = 3000;
  constexpr long kRssBudgetKib = 256 * 1024;
  for (int iter = 0; iter < kIterations; ++iter) {
    const Bytes damaged = mutate(seed, rng);
    auto reader = RpkReader::from_source(memory_file(damaged));
    if (!reader) {
      open_errors.insert(reader.error().variant().index());
      continue;
    }
    ++opened;
    const std::uint64_t file_len = damaged.size();
    // The loop bound is the entry count that the damaged header declares and that open accepted.
    for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
      auto entry = reader->read_entry_at(i);
      if (!entry) {
        read_errors.insert(entry.error().variant().index());
        continue;
      }
      if (auto data = reader->read_entry_data(*entry); data) {
        // Raw data comes straight from the file; decoded data has exactly the stored size.
        EXPECT_LE(data->size(), (entry->flags & ENTRY_FLAG_COMPRESSED) ? entry->size : file_len);
      } else {
        read_errors.insert(data.error().variant().index());
      }
      // Excluded entries still get their data read, but not a namespace lookup.
      if (entry->flags & ENTRY_FLAG_EXCLUDED) continue;
      auto ns = entry->namespace_id();
      if (!ns) {
        read_errors.insert(ns.error().variant().index());
        continue;
      }
      if (auto data = reader->get_file_in_namespace(ns->as_str(), entry->file_id); !data) {
        read_errors.insert(data.error().variant().index());
      }
    }
    // The original keys are looked up on the damaged archive, so missing or damaged entries yield
    // lookup errors.
    for (const auto& k : keys) {
      if (auto data = reader->get_file_in_namespace(k.ns, k.id); !data) {
        read_errors.insert(data.error().variant().index());
      }
    }
    // Entries may claim up to 4 GiB each; nothing near that may be allocated.
    if (peak_rss_kib() - rss_before > kRssBudgetKib) {
      ADD_FAILURE() << "peak memory grew by " << (peak_rss_kib() - rss_before) << " KiB at iteration "
                    << iter;
      break;
    }
  }

  // The mutations reached both the open checks and the per-entry checks.
  EXPECT_GT(opened, kIterations / 10);
  // Builds a Variant from one alternative to get the index that error().variant().index() reports.
  auto idx = [](auto alt) { return DatError::Variant(alt).index(); };
  // Every listed variant must come up at least once as an open failure.
  for (std::size_t want :
       {idx(DatError::Io{}), idx(DatError::InvalidMagic{}), idx(DatError::UnsupportedVersion{}),
        idx(DatError::Corruption{}), idx(DatError::InvalidNamespace{})}) {
    EXPECT_TRUE(open_errors.contains(want)) << "open never failed with variant " << want;
  }
  // Every listed variant must come up at least once during entry reads and lookups.
  for (std::size_t want : {idx(DatError::NotFound{}), idx(DatError::Corruption{}),
                           idx(DatError::DecompressionFailed{}), idx(DatError::InvalidNamespace{})}) {
    EXPECT_TRUE(read_errors.contains(want)) << "reads never failed with variant " << want;
  }
}

}  // namespace
}  // namespace tarnwick::dat
