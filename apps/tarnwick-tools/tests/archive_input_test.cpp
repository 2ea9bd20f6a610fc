// Loading an archive as the bake's input: every entry in index order, each fetched by key,
// so that a key stored twice, an index out of order and damage further on give what a
// lookup of each key gives, and the first failure in index order is the one reported.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bake/bundle.hpp"
#include "bake_world.hpp"
#include "cli_run.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"

namespace kestrand::testing_support {
namespace {

namespace fs = std::filesystem;

struct RawEntry {
  std::string label;  // zero-filled to 32 bytes
  std::uint32_t id;
  std::string payload;  // stored raw
  std::uint8_t flags = 0;
  std::uint64_t offset_override = 0;  // 0: where the payload is
  bool blank_label = false;           // the index entry's own label all zeros; its run keeps `label`
};

// An archive laid out byte by byte: header, raw payloads in entry order, one metadata
// record per run of equal labels, the index exactly as given (order and repeats included).
std::string raw_archive(const std::vector<RawEntry>& entries) {
  std::string payloads, metadata, index;
  auto put = [](std::string& out, auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto label = [](std::string& out, const std::string& l) { out += l + std::string(32 - l.size(), '\0'); };
  std::vector<std::pair<std::string, std::uint32_t>> runs;
  for (const auto& e : entries) {
    if (runs.empty() || runs.back().first != e.label) runs.emplace_back(e.label, 0);
    ++runs.back().second;
  }
  std::uint32_t start = 0;
  put(metadata, static_cast<std::uint32_t>(runs.size()));
  for (const auto& [l, n] : runs) {
    label(metadata, l);
    put(metadata, start);
    put(metadata, n);
    start += n;
  }
  for (const auto& e : entries) {
    const std::uint64_t offset = e.offset_override ? e.offset_override : 24 + payloads.size();
    payloads += e.payload;
    label(index, e.blank_label ? "" : e.label);
    put(index, e.id);
    put(index, std::uint32_t{0});
    put(index, offset);
    put(index, static_cast<std::uint32_t>(e.payload.size()));
    put(index, static_cast<std::uint32_t>(e.payload.size()));
    put(index, e.flags);
    put(index, std::uint8_t{0});
    put(index, std::uint16_t{0});
  }
  std::string header = "RPK";
  header += '\0';
  put(header, std::uint32_t{2});
  put(header, static_cast<std::uint32_t>(entries.size()));
  put(header, static_cast<std::uint64_t>(24 + payloads.size() + metadata.size()));
  put(header, static_cast<std::uint32_t>(metadata.size()));
  return header + payloads + metadata + index;
}

std::map<std::pair<std::string, std::uint32_t>, std::string> contents(const InputBundle& b) {
  std::map<std::pair<std::string, std::uint32_t>, std::string> out;
  for (const auto& e : b.entries()) {
    out[{std::string(b.label(e)), e.file_id}] = std::string(e.bytes.begin(), e.bytes.end());
  }
  return out;
}

class ArchiveInputTest : public ::testing::Test {
 protected:
  fs::path path() const { return scratch_.path() / "in.rpk"; }
  ToolResult<InputBundle> load(const std::string& archive) {
    std::ofstream(path(), std::ios::binary) << archive;
    return load();
  }
  ToolResult<InputBundle> load() {
    KestrandOptions o;
    o.input = path();
    o.output = scratch_.path() / "out";
    return read_input_bundle(o);
  }
  ScratchDir scratch_;
};

TEST_F(ArchiveInputTest, RepeatedKeysHoldWhatTheLookupFinds) {
  // eor/cell: the search for 1 lands on the second of its two entries; eor/portal: the
  // search for 2 lands on the first of its two. Neither "first wins" nor "last wins" by
  // position gives this bundle.
  auto bundle = load(raw_archive({{"eor/cell", 1, "A"},
                                  {"eor/cell", 1, "B"},
                                  {"eor/cell", 2, "C"},
                                  {"eor/portal", 1, "a"},
                                  {"eor/portal", 2, "b"},
                                  {"eor/portal", 2, "c"}}));
  ASSERT_TRUE(bundle) << bundle.error().debug();
  using Key = std::pair<std::string, std::uint32_t>;
  EXPECT_EQ(contents(*bundle), (std::map<Key, std::string>{{{"eor/cell", 1}, "B"},
                                                           {{"eor/cell", 2}, "C"},
                                                           {{"eor/portal", 1}, "a"},
                                                           {{"eor/portal", 2}, "b"}}));
}

TEST_F(ArchiveInputTest, FirstFailureInIndexOrderIsReported) {
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"index out of order: the search misses an entry that is there",
       {{"eor/portal", 5, "x"}, {"eor/portal", 1, "y"}, {"eor/portal", 9, "z"}},
       R"(Validation("read eor/portal/0x5: File ID 00000005 not found in provider"))"},
      {"a payload past the end comes before a bad label",
       {{"eor/portal", 1, "x", 0, 4096}, {"eor/portal", 2, "y", 0, 0, true}},
       R"(Validation("read eor/portal/0x1: Corruption detected: Entry range out of bounds for 0x00000001: offset )"
       R"(4096 + comp_size 1 > file_len {len}"))"},
      {"a bad label comes before a payload past the end",
       {{"eor/portal", 1, "x", 0, 0, true}, {"eor/portal", 2, "y", 0, 4096}},
       R"(Validation("RPK entry namespace decode: Invalid namespace: namespace label cannot be empty"))"},
      {"an excluded entry is skipped before its label is read; raw bytes flagged compressed",
       {{"eor/portal", 1, "x", 4, 0, true},
        {"eor/portal", 2, "raw bytes", 1},
        {"eor/portal", 3, "z", 0, 0, true}},
       R"(Validation("read eor/portal/0x2: Failed to recover compressed file 00000002"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = raw_archive(c.entries);
    auto bundle = load(archive);
    ASSERT_FALSE(bundle);
    std::string want = c.error;
    if (const auto at = want.find("{len}"); at != std::string::npos) {
      want.replace(at, 5, std::to_string(archive.size()));
    }
    EXPECT_EQ(bundle.error().debug(), want);
  }
}

TEST_F(ArchiveInputTest, LargeAndSmallEntriesLoadWhole) {
  // Entries larger than the reader's window and runs of small ones around them, stored
  // raw and compressed, some excluded.
  std::mt19937_64 rng(7);
  std::map<std::pair<std::string, std::uint32_t>, std::string> want;
  {
    auto w = tarnwick::dat::RpkStreamWriter::create(path()).value();
    for (std::uint32_t id = 1; id <= 120; ++id) {
      const std::size_t n = id % 40 == 0 ? (3u << 20) + id : (id % 7 == 0 ? 300'000 : rng() % 5000);
      std::string data(n, '\0');
      const bool compressible = id % 3 != 0;
      for (std::size_t k = 0; k < n; ++k)
        data[k] = static_cast<char>(compressible ? 'a' + (k / 16) % 7 : rng());
      const bool excluded = id % 11 == 0;
      const std::string label = id % 2 ? "eor/portal" : "eor/cell";
      ASSERT_TRUE(w.write_entry(label, id, 0, Bytes(data.begin(), data.end()), excluded));
      if (!excluded) want[{label, id}] = data;
    }
    ASSERT_TRUE(std::move(w).finish());
  }
  auto bundle = load();
  ASSERT_TRUE(bundle) << bundle.error().debug();
  EXPECT_TRUE(contents(*bundle) == want);
}

}  // namespace
}  // namespace kestrand::testing_support
