// The by-key lookup over the index held in memory, and the one-pass bulk reader, checked
// against the way both used to work: a binary search that reads each probed entry from the
// file, and read_entry_data for every payload. Archives are generated at random, including
// indexes that are out of order, hold a key twice, or point at payloads that are damaged,
// shared, stored out of order or past the end of the file.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/common/try.hpp"
#include "tarnwick/dat/archive/rpk_bulk_reader.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "archive_test_support.hpp"

namespace tarnwick::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::memory_file;
using testing::zstd_frame;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

template <class T>
void put(Bytes& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

void put_label(Bytes& out, std::string_view label) {
  const auto at = out.size();
  out.resize(at + 32, 0);
  std::memcpy(out.data() + at, label.data(), label.size());
}

struct GeneratedEntry {
  std::string label;
  std::uint32_t file_id;
  std::uint64_t offset;
  std::uint32_t size;
  std::uint32_t comp_size;
  std::uint8_t flags;
};

// A random archive whose header and metadata are sound (so that it opens) and whose index
// and payloads are anything from sound to badly damaged.
Bytes random_archive(std::mt19937_64& rng, std::vector<std::pair<std::string, std::uint32_t>>& keys) {
  static const std::vector<std::string> pool = {"a", "eor/cell", "eor/local", "eor/portal", "zz"};
  std::vector<std::string> labels;
  for (const auto& l : pool)
    if (rng() % 2) labels.push_back(l);
  if (labels.empty()) labels.push_back("eor/portal");

  // Payloads: each entry's own, stored in a random order; some entries share one.
  std::vector<GeneratedEntry> entries;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // start, count per label
  const int style = static_cast<int>(rng() % 4);  // 0 sound, 1 repeated ids, 2 unsorted, 3 all of it
  for (const auto& label : labels) {
    const auto count = static_cast<std::uint32_t>(rng() % 24);
    runs.emplace_back(static_cast<std::uint32_t>(entries.size()), count);
    std::uint32_t id = static_cast<std::uint32_t>(rng() % 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (style == 0 || (style == 1 && rng() % 4 != 0)) id += 1 + static_cast<std::uint32_t>(rng() % 3);
      if (style >= 2 && rng() % 3 == 0) id = static_cast<std::uint32_t>(rng() % 64);
      if (style == 3 && rng() % 16 == 0) id = kU32Max - static_cast<std::uint32_t>(rng() % 2);
      entries.push_back({label, id, 0, 0, 0, 0});
    }
  }

  Bytes payloads;
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (rng() % 2) std::shuffle(order.begin(), order.end(), rng);
  for (const std::size_t i : order) {
    auto& e = entries[i];
    if (i > 0 && rng() % 8 == 0) {  // the payload of the entry before it
      const auto& prev = entries[i - 1];
      if (prev.comp_size != 0 || prev.size != 0) {
        e.offset = prev.offset;
        e.size = prev.size;
        e.comp_size = prev.comp_size;
        e.flags = prev.flags;
        continue;
      }
    }
    const std::size_t n = rng() % 6 == 0 ? 200 + rng() % 3000 : rng() % 80;
    Bytes data(n);
    const bool compressible = rng() % 2;
    for (std::size_t k = 0; k < n; ++k)
      data[k] = static_cast<std::uint8_t>(compressible ? 'a' + k % 5 : rng());
    const bool compress = rng() % 2;
    const Bytes stored = compress ? zstd_frame(data) : data;
    e.offset = 24 + payloads.size();
    e.size = static_cast<std::uint32_t>(n);
    e.comp_size = static_cast<std::uint32_t>(stored.size());
    e.flags = compress ? 1 : 0;
    if (rng() % 5 == 0) e.flags |= 4;  // excluded: a lookup does not care
    payloads.insert(payloads.end(), stored.begin(), stored.end());
  }

  const std::uint64_t metadata_offset = 24 + payloads.size();
  const std::uint64_t index_offset = metadata_offset + 4 + 40 * labels.size();
  const std::uint64_t file_size = index_offset + 60 * entries.size();
  if (style == 3) {  // damage some entries
    for (auto& e : entries) {
      switch (rng() % 12) {
        case 0:
          e.offset = file_size - (rng() % 4);
          break;  // runs past the end
        case 1:
          e.offset = std::numeric_limits<std::uint64_t>::max() - 1;
          break;  // overflows
        case 2:
          e.size += 1;
          break;  // decodes short
        case 3:
          e.size = e.size > 0 ? e.size - 1 : 0;
          break;  // decodes long
        case 4:
          e.flags ^= 1;
          break;  // raw <-> frame
        case 5:
          e.comp_size = e.comp_size > 0 ? e.comp_size - 1 : 0;
          break;  // cut short
        case 6:
          e.size = kU32Max;
          break;  // absurd size
        default:
          break;
      }
    }
  }

  Bytes out = {'R', 'P', 'K', 0};
  put<std::uint32_t>(out, 2);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(entries.size()));
  put<std::uint64_t>(out, index_offset);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(index_offset - metadata_offset));
  out.insert(out.end(), payloads.begin(), payloads.end());
  put<std::uint32_t>(out, static_cast<std::uint32_t>(labels.size()));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    put_label(out, labels[i]);
    put<std::uint32_t>(out, runs[i].first);
    put<std::uint32_t>(out, runs[i].second);
  }
  for (const auto& e : entries) {
    put_label(out, e.label);
    put<std::uint32_t>(out, e.file_id);
    put<std::uint32_t>(out, 0);
    put<std::uint64_t>(out, e.offset);
    put<std::uint32_t>(out, e.size);
    put<std::uint32_t>(out, e.comp_size);
    put<std::uint8_t>(out, e.flags);
    put<std::uint8_t>(out, 0);
    put<std::uint16_t>(out, 0);
    for (const std::uint32_t id : {e.file_id, e.file_id - 1, e.file_id + 1}) keys.emplace_back(e.label, id);
  }
  for (const auto& l : pool) {
    keys.emplace_back(l, 0);
    keys.emplace_back(l, kU32Max);
  }
  return out;
}

// The search as it was: every probe reads its 60-byte entry from the file.
DatResult<RpkEntry> positional_find(const Bytes& file, const RpkReader& reader, std::string_view ns,
                                    std::uint32_t file_id) {
  const ResourceNamespace wanted = TRY(ResourceNamespace::new_(ns));
  const auto spans = reader.namespace_spans();
  auto span =
      std::find_if(spans.begin(), spans.end(), [&](const RpkNamespaceSpan& s) { return s.ns == wanted; });
  if (span == spans.end() || span->entry_count == 0) return std::unexpected(DatError::NotFound{file_id});
  const std::uint32_t first = span->start_index;
  if (span->entry_count - 1 > kU32Max - first) return std::unexpected(DatError::NotFound{file_id});
  std::uint32_t lo = first;
  std::uint32_t hi = first + (span->entry_count - 1);
  while (true) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::size_t at = reader.header().index_offset + std::size_t{60} * mid;
    common::RecordReader r(std::span<const std::uint8_t>(file).subspan(at, 60));
    const RpkEntry entry = TRY(RpkEntry::read(r));
    if (entry.file_id == file_id) return entry;
    if (entry.file_id > file_id) {
      if (mid == first) return std::unexpected(DatError::NotFound{file_id});
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
    if (lo > hi) return std::unexpected(DatError::NotFound{file_id});
  }
}

// "ok:<bytes>" or "error:<display text>", so that one comparison covers both.
template <class R>
std::string outcome(const R& r) {
  if (!r) return "error:" + r.error().display();
  return "ok:" + std::string(r->begin(), r->end());
}

TEST(RpkLookup, AgreesWithThePositionalSearchOnEveryKeyOfRandomArchives) {
  std::mt19937_64 rng(0xA2C41);
  std::size_t found = 0, missing = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    const Bytes file = random_archive(rng, keys);
    auto reader = RpkReader::from_source(memory_file(file));
    ASSERT_TRUE(reader) << reader.error().display();
    for (const auto& [ns, id] : keys) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " key " << ns << " " << id);
      const auto want = positional_find(file, *reader, ns, id);
      const auto got = reader->find_entry(ns, id);
      ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().display() : want.error().display());
      if (!want) {
        EXPECT_EQ(got.error().display(), want.error().display());
        ++missing;
        EXPECT_EQ(outcome(reader->get_file_in_namespace(ns, id)), "error:" + want.error().display());
        continue;
      }
      EXPECT_EQ(*got, *want);
      const auto data = reader->get_file_in_namespace(ns, id);
      EXPECT_EQ(outcome(data), outcome(reader->read_entry_data(*want)));
      ++(data ? found : failed);
    }
  }
  // The generator reaches every kind of outcome.
  EXPECT_GT(found, 1000u);
  EXPECT_GT(missing, 1000u);
  EXPECT_GT(failed, 100u);
}

TEST(RpkBulkReader, GivesWhatReadEntryDataGivesWhateverTheWindowAndOrder) {
  std::mt19937_64 rng(0xB01C);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    const Bytes file = random_archive(rng, keys);
    auto reader = RpkReader::from_source(memory_file(file)).value();
    std::vector<RpkEntry> entries;
    for (std::uint32_t i = 0; i < reader.header().entry_count; ++i)
      entries.push_back(reader.read_entry_at(i).value());
    // Index order, then again in a shuffled order with repeats: the window must serve both.
    std::vector<RpkEntry> asked = entries;
    std::vector<RpkEntry> shuffled = entries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    asked.insert(asked.end(), shuffled.begin(), shuffled.end());
    for (const std::size_t window :
         {std::size_t{1}, std::size_t{64}, std::size_t{1000}, RpkBulkReader::kDefaultWindow}) {
      RpkBulkReader bulk(reader, window);
      Bytes room;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " window " << window << " entry " << i);
        const auto want = reader.read_entry_data(asked[i]);
        const auto got = bulk.read(asked[i], [&](std::size_t n) {
          // Never room for more than the frame can produce (the payloads are small).
          EXPECT_LE(n, 4000u);
          room.assign(n, 0xEE);
          return std::span<std::uint8_t>(room);
        });
        ASSERT_EQ(outcome(got), outcome(want));
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::dat
