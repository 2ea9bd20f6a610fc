// RPK archive round trip: writes an archive of mixed-size entries (compressible and not)
// with the stream writer, then opens it, enumerates the index, finds every key (the search
// alone), fetches every key (search, payload read, decoding) and loads every entry in one
// pass with RpkBulkReader.
//
//   rpk_roundtrip [--entries N] [--path FILE] [--keep]
//
// Entries are added in a shuffled order so that finishing has a real sort to do. The
// archive is read back from the page cache right after it is written.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/dat/archive/rpk_bulk_reader.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"

namespace {

using tarnwick::dat::RpkReader;
using tarnwick::dat::RpkStreamWriter;
using Clock = std::chrono::steady_clock;

// One generated entry: its key (namespace label and file id), where its payload sits in `arena`,
// and the checksum it must come back with.
struct Item {
  const char* ns;
  std::uint32_t file_id;
  std::size_t offset;  // into the data arena
  std::size_t size;
  std::uint64_t checksum;
};

// Advances the caller's state by a fixed constant and mixes the result with xor-shifts and
// multiplies, so the same starting state always yields the same sequence.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Starts from the length and folds the data in 8-byte words, then byte by byte for the tail.
// memcpy reads each word without any alignment requirement, so 13 bytes give one word step and
// five byte steps.
std::uint64_t checksum(std::span<const std::uint8_t> data) {
  std::uint64_t h = data.size();
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
  }
  for (; i < data.size(); ++i) h = (h ^ data[i]) * 0x100000001B3ull;
  return h;
}

// About 70% small records, 27% medium, 3% large; 60% text-like (compresses), 40% noise.
std::size_t pick_size(std::mt19937_64& rng) {
  // Worked ranges: r below 70 gives 16..2063 bytes, 70..96 gives 2048..16383, and 97..99 gives
  // 16384..131071.
  const auto r = rng() % 100;
  if (r < 70) return 16 + rng() % 2048;
  if (r < 97) return 2048 + rng() % (14 * 1024);
  return 16 * 1024 + rng() % (112 * 1024);
}

// Noise is written in whole 8-byte draws plus one draw per tail byte. Text is repeated words,
// which is what lets it compress.
void fill(std::span<std::uint8_t> out, bool compressible, std::mt19937_64& rng) {
  static constexpr std::string_view words[] = {"vertex ",  "surface ", "texture ",   "palette ", "frame ",
                                               "polygon ", "portal ",  "landblock ", "0x0600 ",  "sphere "};
  std::uint64_t s = rng();
  if (!compressible) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = splitmix(s);
      std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(splitmix(s));
    return;
  }
  std::size_t i = 0;
  // The last word is cut to fit: with 3 bytes left and "vertex " drawn, only "ver" is copied.
  while (i < out.size()) {
    const std::string_view w = words[splitmix(s) % std::size(words)];
    const std::size_t n = std::min(w.size(), out.size() - i);
    std::memcpy(out.data() + i, w.data(), n);
    i += n;
  }
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Prints the step and the error's display text, then exits with status 1. Being noreturn lets
// callers go on as if the check had passed.
[[noreturn]] void fail(std::string_view what, const tarnwick::dat::DatError& e) {
  fmt::print(stderr, "rpk_roundtrip: {}: {}\n", what, e.display());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 100'000;
  std::filesystem::path path = std::filesystem::temp_directory_path() / "rpk_roundtrip.rpk";
  bool keep = false;
  // An unknown argument, or --entries or --path given last with no value, prints usage and exits
  // with status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      entries = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--path" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr, "usage: rpk_roundtrip [--entries N] [--path FILE] [--keep]\n");
      return 2;
    }
  }

  // Generate everything first so that only archive work is timed.
  std::mt19937_64 rng(20240601);
  // Payloads are laid out back to back in one arena. Sizes 100 and 3000 give offsets 0 and 100 and
  // a total of 3100.
  std::vector<Item> items(entries);
  std::size_t total = 0;
  static constexpr const char* labels[] = {"eor/portal", "eor/cell", "eor/local"};
  for (std::size_t i = 0; i < entries; ++i) {
    // Six in ten items go to the first label, three to the second and one to the third. For i = 7
    // that is label 1 and id 0x01000000 + 21.
    const auto which = i % 10 < 6 ? 0 : (i % 10 < 9 ? 1 : 2);
    items[i] = Item{labels[which], static_cast<std::uint32_t>(0x01000000u * which + i * 3), total,
                    pick_size(rng), 0};
    total += items[i].size;
  }
  std::vector<std::uint8_t> arena(total);
  for (auto& item : items) {
    auto span = std::span(arena).subspan(item.offset, item.size);
    // About 60% of payloads are text-like. Checksums are taken here, before the shuffle, and
    // travel with each Item, so only the order of adds changes.
    fill(span, rng() % 10 < 6, rng);
    item.checksum = checksum(span);
  }
  std::shuffle(items.begin(), items.end(), rng);

  const auto t0 = Clock::now();
  auto writer = RpkStreamWriter::create(path);
  if (!writer) fail("create", writer.error());
  for (const auto& item : items) {
    auto r = writer->write_entry(item.ns, item.file_id, 0, std::span(arena).subspan(item.offset, item.size),
                                 false);
    if (!r) fail("add", r.error());
  }
  const auto t1 = Clock::now();
  // finish is called on an rvalue, so the writer is consumed. It is not touched after this.
  if (auto r = std::move(*writer).finish(); !r) fail("finish", r.error());
  const auto t2 = Clock::now();

  auto reader = RpkReader::open(path);
  if (!reader) fail("open", reader.error());
  const auto t3 = Clock::now();
  std::size_t compressed = 0;
  std::uint64_t stored = 0;
  // Walks the index by position, decoding each entry's namespace, counting compressed flags and
  // summing stored sizes for the report.
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto e = reader->read_entry_at(i);
    if (!e) fail("read_entry_at", e.error());
    if (auto ns = e->namespace_id(); !ns) fail("namespace_id", ns.error());
    compressed += (e->flags & tarnwick::dat::ENTRY_FLAG_COMPRESSED) ? 1 : 0;
    stored += e->comp_size;
  }
  const auto t4 = Clock::now();
  for (const auto& item : items) {
    auto entry = reader->find_entry(item.ns, item.file_id);
    if (!entry) fail("find_entry", entry.error());
  }
  const auto t4b = Clock::now();
  std::uint64_t fetched = 0;
  for (const auto& item : items) {
    auto data = reader->get_file_in_namespace(item.ns, item.file_id);
    if (!data) fail("get_file_in_namespace", data.error());
    // Both length and checksum must match the generated payload. A mismatch exits with status 1
    // after naming the key.
    if (data->size() != item.size || checksum(*data) != item.checksum) {
      fmt::print(stderr, "rpk_roundtrip: {}:0x{:08X} came back different\n", item.ns, item.file_id);
      return 1;
    }
    fetched += data->size();
  }
  const auto t5 = Clock::now();
  // Every entry in index order into one arena, as the bake loads an archive.
  std::vector<std::uint8_t> loaded(total);
  std::size_t used = 0;
  {
    // The bulk reader lives in its own block, so its teardown happens before t6 and is included in
    // the load time.
    tarnwick::dat::RpkBulkReader bulk(*reader);
    for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
      // The callback hands out consecutive slices of `loaded`, packing entries in index order.
      // This fits only while the requested sizes add up to no more than `total`.
      auto data = bulk.read(reader->read_entry_at(i).value(), [&](std::size_t n) {
        used += n;
        return std::span(loaded).subspan(used - n, n);
      });
      if (!data) fail("bulk read", data.error());
    }
  }
  const auto t6 = Clock::now();

  // The size is read before the optional removal, since the file is gone afterwards.
  const auto archive_size = std::filesystem::file_size(path);
  if (!keep) std::filesystem::remove(path);

  const double write_s = seconds(t0, t1), finish_s = seconds(t1, t2), open_s = seconds(t2, t3);
  // Per-entry figures divide by the entry count. With 100,000 entries, a 0.5 s fetch reports 5.00
  // us/key.
  const double enum_s = seconds(t3, t4), find_s = seconds(t4, t4b), fetch_s = seconds(t4b, t5);
  const double load_s = seconds(t5, t6);
  fmt::print("entries            {} ({} stored compressed)\n", entries, compressed);
  fmt::print("input              {:.1f} MiB; payloads stored {:.1f} MiB; archive {:.1f} MiB\n", mib(total),
             mib(stored), mib(archive_size));
  fmt::print("write (add all)    {:8.3f} s  {:8.1f} MiB/s  {:10.0f} entries/s\n", write_s,
             mib(total) / write_s, entries / write_s);
  fmt::print("finish             {:8.3f} s\n", finish_s);
  fmt::print("open               {:8.3f} ms\n", open_s * 1e3);
  fmt::print("enumerate index    {:8.3f} s  {:8.2f} us/entry\n", enum_s, enum_s * 1e6 / entries);
  fmt::print("find every key     {:8.3f} s  {:8.2f} us/key (the search alone)\n", find_s,
             find_s * 1e6 / entries);
  fmt::print("fetch every key    {:8.3f} s  {:8.1f} MiB/s  {:8.2f} us/key (incl. checksum)\n", fetch_s,
             mib(fetched) / fetch_s, fetch_s * 1e6 / entries);
  fmt::print("load every entry   {:8.3f} s  {:8.1f} MiB/s  {:8.2f} us/entry (one pass, into one arena)\n",
             load_s, mib(used) / load_s, load_s * 1e6 / entries);
  // The total runs from t0 to t5, covering write, finish, open, enumerate, find and fetch. It
  // leaves out the bulk load.
  fmt::print("round trip total   {:8.3f} s\n", seconds(t0, t5));
  return 0;
}
