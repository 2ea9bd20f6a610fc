/*
 * Checks RpkReader against archives that the Archive helper lays out in memory: a header, the
 * payloads, a metadata count with its namespace records, the index entries, then any tail. Each
 * test builds sample() or an empty Archive, changes one field through header_patch, count_override
 * or the records and entries themselves, and opens the serialized bytes through memory_file.
 * Structural damage must fail at open with an exact error variant and display text, while payload
 * damage must fail only the read that meets it and leave the reader usable. decompress_zstd is
 * also called directly, with frames that carry their content size and frames that do not.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "archive_test_support.hpp"

namespace tarnwick::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::memory_file;
using testing::zstd_frame;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Meant only for labels the test knows to be valid, since value() is taken without a check; the
// 32-byte field that bytes() returns is what records and entries store.
ResourceNamespace::Bytes label(std::string_view text) {
  return ResourceNamespace::new_(text).value().bytes();
}

// Cycles through seven byte values starting at the seed, giving repetitive data of any length.
Bytes repeated(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i % 7);
  return out;
}

// A hand-laid archive: header, payloads, metadata, index, then any trailing bytes. Every
// field is computed to be consistent; tests break one thing at a time through `header_patch`
// or by editing the parts before serialize().
struct Archive {
  // Stored bytes of every entry, back to back in add() order; the first starts right after the
  // header, at RpkHeader::kSize.
  Bytes payloads;
  // When set, this is written as the metadata count in place of records.size(), while the header
  // and records stay as computed, so the count and the metadata size can disagree.
  std::optional<std::uint32_t> count_override;
  // One record per run of equal labels, built by add(); tests edit them afterwards to break order,
  // contiguity or coverage.
  std::vector<RpkNamespaceIndexEntry> records;
  std::vector<RpkEntry> entries;
  // Bytes after the index: they lengthen the file, but no header field covers them.
  Bytes tail;
  // Runs on the computed header just before it is written, so a patch can shift one consistent
  // value, e.g. index_offset += 1.
  std::function<void(RpkHeader&)> header_patch;

  // Appends a payload and its index entry; entries must be added in index order.
  RpkEntry& add(std::string_view ns, std::uint32_t id, const Bytes& data, bool compress) {
    const Bytes stored = compress ? zstd_frame(data) : data;
    RpkEntry e;
    e.namespace_ = label(ns);
    e.file_id = id;
    // Taken before the payload is appended, so it points at this entry's first stored byte.
    e.offset = RpkHeader::kSize + payloads.size();
    e.size = static_cast<std::uint32_t>(data.size());
    e.comp_size = static_cast<std::uint32_t>(stored.size());
    e.flags = compress ? ENTRY_FLAG_COMPRESSED : 0;
    payloads.insert(payloads.end(), stored.begin(), stored.end());
    // For sample() this ends with records {eor/cell, start 0, count 3} and {eor/portal, start 3,
    // count 2}.
    if (records.empty() || records.back().namespace_ != e.namespace_) {
      records.push_back({e.namespace_, static_cast<std::uint32_t>(entries.size()), 0});
    }
    ++records.back().entry_count;
    entries.push_back(e);
    // The reference points into entries, so the next add() can invalidate it.
    return entries.back();
  }

  std::uint64_t metadata_offset() const { return RpkHeader::kSize + payloads.size(); }
  // Metadata is a 4-byte count plus one fixed-size record per label; for sample()'s two records
  // that is 4 + 2 * 40 = 84, the size the mismatch messages below quote.
  std::uint64_t index_offset() const {
    return metadata_offset() + 4 + RpkNamespaceIndexEntry::kSize * records.size();
  }
  // Equals the length serialize() produces, tail included.
  std::uint64_t file_size() const { return index_offset() + RpkEntry::kSize * entries.size() + tail.size(); }

  // Writes the parts in file order; the header fields are recomputed from payloads, records and
  // entries on every call, and only then handed to header_patch.
  Bytes serialize() const {
    RpkHeader h;
    h.entry_count = static_cast<std::uint32_t>(entries.size());
    h.index_offset = index_offset();
    h.metadata_size = static_cast<std::uint32_t>(index_offset() - metadata_offset());
    if (header_patch) header_patch(h);
    Bytes out;
    auto put = [&](const auto& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    put(h.to_bytes());
    put(payloads);
    const std::uint32_t count = count_override.value_or(static_cast<std::uint32_t>(records.size()));
    put(std::span(reinterpret_cast<const std::uint8_t*>(&count), 4));
    for (const auto& r : records) put(r.to_bytes());
    for (const auto& e : entries) put(e.to_bytes());
    put(tail);
    return out;
  }

  // Each call opens a fresh reader over exactly the serialized bytes, with no file on disk.
  DatResult<RpkReader> open() const { return RpkReader::from_source(memory_file(serialize())); }
};

// Index order: eor/cell {1, 5, 9}, then eor/portal {0x06000001 compressed, 0x06000002}.
const Bytes kCompressible = repeated(3000, 'a');
// Payloads are stored in index order, so the compressed portal frame at index 3 is directly
// followed by the raw "port" bytes of index 4; a case in RefusesDamagedEntriesWhenRead relies on
// that.
Archive sample() {
  Archive a;
  a.add("eor/cell", 1, {1, 1, 1}, false);
  a.add("eor/cell", 5, {5, 5}, false);
  a.add("eor/cell", 9, {9}, false);
  a.add("eor/portal", 0x06000001, kCompressible, true);
  a.add("eor/portal", 0x06000002, {'p', 'o', 'r', 't'}, false);
  return a;
}

std::string display_of(const DatError& e) {
  return e.display();
}

TEST(RpkReader, OpensWellFormedArchivesAndFetchesEveryKey) {
  struct Case {
    const char* name;
    std::function<void(Archive&)> shape;
  };
  // Each shape either adds a tail to sample() or replaces it with a one-entry archive; every shape
  // must open and serve every key.
  const Case cases[] = {
      {"index ends at the last byte", [](Archive&) {}},
      {"bytes after the index",
       [](Archive& a) {
         a.tail = {0xEE, 0xEE, 0xEE};
       }},
      {"32-byte label without a zero byte",
       [](Archive& a) {
         // The label fills all 32 bytes, so the reader must accept a field that has no zero byte
         // at its end.
         a = Archive{};
         a.add("abcdefghijklmnopqrstuvwxyz012345", 7, {1, 2}, false);
       }},
      {"metadata right after the header",
       [](Archive& a) {
         a = Archive{};
         a.add("eor/cell", 3, {}, false);  // nothing stored: metadata starts at 24
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a = sample();
    c.shape(a);
    auto reader = a.open();
    ASSERT_TRUE(reader) << display_of(reader.error());
    EXPECT_EQ(reader->header().entry_count, a.entries.size());
    ASSERT_EQ(reader->namespace_spans().size(), a.records.size());
    for (std::uint32_t i = 0; i < a.entries.size(); ++i) {
      const RpkEntry& want = a.entries[i];
      EXPECT_EQ(reader->read_entry_at(i).value(), want);
      // The lookup uses the label read back from each entry, so label parsing and the span search
      // are exercised together.
      const auto ns = want.namespace_id().value();
      auto data = reader->get_file_in_namespace(ns.as_str(), want.file_id);
      ASSERT_TRUE(data) << display_of(data.error());
      // Only the length is compared here; the returned bytes are compared in
      // ReturnsStoredBytesRawAndDecompressed.
      EXPECT_EQ(data->size(), want.size);
    }
  }
}

TEST(RpkReader, ReturnsStoredBytesRawAndDecompressed) {
  auto reader = sample().open().value();
  EXPECT_EQ(reader.get_file_in_namespace("eor/portal", 0x06000001).value(), kCompressible);
  EXPECT_EQ(reader.get_file_in_namespace("eor/portal", 0x06000002).value(), (Bytes{'p', 'o', 'r', 't'}));
  EXPECT_EQ(reader.get_file_in_namespace("eor/cell", 5).value(), (Bytes{5, 5}));
}

TEST(RpkReader, EmptyArchivesOpenAndFindNothing) {
  Archive with_count;  // metadata is a count of 0
  Archive without_metadata;
  // A metadata size of 0 means no metadata at all; it is accepted here because the entry count is
  // also 0, while the same patch on sample() is refused below.
  without_metadata.header_patch = [](RpkHeader& h) { h.metadata_size = 0; };
  for (const Archive* a : {&with_count, &without_metadata}) {
    auto reader = a->open();
    ASSERT_TRUE(reader) << display_of(reader.error());
    EXPECT_TRUE(reader->namespace_spans().empty());
    auto missing = reader->get_file_in_namespace("eor/portal", 0x06000001);
    ASSERT_FALSE(missing);
    // The missing id appears as eight hex digits.
    EXPECT_EQ(display_of(missing.error()), "File ID 06000001 not found in provider");
  }
}

TEST(RpkReader, RefusesDamagedStructureWithExactMessages) {
  struct Case {
    const char* name;
    std::function<void(Archive&)> damage;
    std::size_t variant;
    std::string text;
  };
  // Variant indexes come from default-built errors, so each case checks the kind of error as well
  // as its text.
  const std::size_t io = DatError::Variant(DatError::Io{}).index();
  const std::size_t bin_read = DatError::Variant(DatError::BinRead{}).index();
  const std::size_t magic = DatError::Variant(DatError::InvalidMagic{}).index();
  const std::size_t version = DatError::Variant(DatError::UnsupportedVersion{}).index();
  const std::size_t corrupt = DatError::Variant(DatError::Corruption{}).index();
  const std::size_t bad_ns = DatError::Variant(DatError::InvalidNamespace{}).index();
  // base supplies the offset and file length that the expected messages quote; each case then
  // damages its own fresh sample().
  const Archive base = sample();
  const std::uint64_t index_offset = base.index_offset();  // 24 + payloads + 84
  const std::uint64_t size = base.file_size();
  auto fmt_u = [](auto v) { return std::to_string(v); };

  // count_override changes only the count written into the metadata: claiming 3 records needs 4 +
  // 3 * 40 = 124 bytes, and claiming kU32Max needs 4 + 4294967295 * 40 = 171798691804, both
  // against the 84 the header states.
  const Case cases[] = {
      {"bad magic", [](Archive& a) { a.header_patch = [](RpkHeader& h) {
                                       h.magic = {'R', 'P', 'K', '1'};
                                     }; },
       magic, "Invalid magic for format: RPK"},
      {"version 1", [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.version = 1; }; }, version,
       "Unsupported version: 1"},
      {"index size overflow",
       [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.entry_count = RPK_MAX_ENTRIES + 1; }; },
       corrupt, "Corruption detected: RPK index size overflow"},
      {"largest entry count passes the size check",
       [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.entry_count = RPK_MAX_ENTRIES; }; }, corrupt,
       "Corruption detected: RPK index extends beyond file size (" + fmt_u(index_offset + 4294967280ull) +
           " > " + fmt_u(size) + ")"},
      {"index range overflow",
       [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.index_offset = kU64Max - 100; }; }, corrupt,
       "Corruption detected: RPK index range overflow"},
      {"index one byte past the end",
       [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.index_offset += 1; }; }, corrupt,
       "Corruption detected: RPK index extends beyond file size (" + fmt_u(size + 1) + " > " + fmt_u(size) +
           ")"},
      {"metadata larger than the index offset",
       [](Archive& a) {
         a.header_patch = [](RpkHeader& h) {
           // The metadata offset is index_offset - metadata_size, which would fall one below zero,
           // so the subtraction itself is refused.
           h.metadata_size = static_cast<std::uint32_t>(h.index_offset + 1);
         };
       },
       corrupt, "Corruption detected: RPK metadata offset underflow"},
      {"metadata inside the header",
       [](Archive& a) {
         a.header_patch = [](RpkHeader& h) {
           // Leaves the metadata offset at 23, one byte short of the 24-byte header.
           h.metadata_size = static_cast<std::uint32_t>(h.index_offset - 23);
         };
       },
       corrupt, "Corruption detected: RPK metadata offset 23 is within header area"},
      {"placeholder header of an unfinished writer",
       [](Archive& a) {
         a.header_patch = [](RpkHeader& h) {
           // With all three fields zero, the metadata offset works out to 0, so the header-area
           // check is the first to fail.
           h.entry_count = 0;
           h.index_offset = 0;
           h.metadata_size = 0;
         };
       },
       corrupt, "Corruption detected: RPK metadata offset 0 is within header area"},
      {"entries without metadata",
       [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.metadata_size = 0; }; }, corrupt,
       "Corruption detected: RPK v2 archives with entries must include namespace metadata"},
      {"metadata shorter than its count",
       [](Archive& a) { a.header_patch = [](RpkHeader& h) { h.metadata_size = 3; }; }, bin_read,
       "Binary read error: failed to fill whole buffer"},
      {"metadata count disagrees with its size", [](Archive& a) { a.count_override = 3; }, corrupt,
       "Corruption detected: RPK metadata size mismatch: header says 84, metadata contents require 124"},
      {"huge metadata count", [](Archive& a) { a.count_override = kU32Max; }, corrupt,
       "Corruption detected: RPK metadata size mismatch: header says 84, metadata contents require "
       "171798691804"},
      {"records out of order",
       [](Archive& a) { std::swap(a.records[0].namespace_, a.records[1].namespace_); }, corrupt,
       "Corruption detected: RPK namespace metadata is not strictly sorted"},
      {"a label twice", [](Archive& a) { a.records[1].namespace_ = a.records[0].namespace_; }, corrupt,
       "Corruption detected: RPK namespace metadata is not strictly sorted"},
      {"a gap between records", [](Archive& a) { a.records[1].start_index += 1; }, corrupt,
       "Corruption detected: RPK namespace metadata is not contiguous: expected start 3, found 4"},
      {"first record not at 0", [](Archive& a) { a.records[0].start_index = 1; }, corrupt,
       "Corruption detected: RPK namespace metadata is not contiguous: expected start 0, found 1"},
      {"span overflow", [](Archive& a) { a.records[1].entry_count = kU32Max; }, corrupt,
       "Corruption detected: RPK namespace span overflow"},
      {"span beyond the entry count", [](Archive& a) { a.records[1].entry_count = 3; }, corrupt,
       "Corruption detected: RPK namespace span exceeds total entry count (6 > 5)"},
      {"records cover too few entries", [](Archive& a) { a.records[1].entry_count = 1; }, corrupt,
       "Corruption detected: RPK namespace metadata covered 4 entries but header declares 5"},
      {"no records for present entries", [](Archive& a) { a.records.clear(); }, corrupt,
       "Corruption detected: RPK namespace metadata covered 0 entries but header declares 5"},
      {"data after a label", [](Archive& a) { a.records[0].namespace_[20] = 'x'; }, bad_ns,
       "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {"label not UTF-8", [](Archive& a) { a.records[1].namespace_[0] = 0xFF; }, bad_ns,
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index "
       "0"},
  };
  // Every case starts from a fresh sample(), so damage from one case never carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a = sample();
    c.damage(a);
    auto reader = a.open();
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().variant().index(), c.variant);
    EXPECT_EQ(display_of(reader.error()), c.text);
  }

  // A file shorter than the header fails to read.
  for (const std::size_t keep : {std::size_t{0}, std::size_t{23}}) {
    // A whole valid archive cut to 0 or 23 bytes, short of the 24-byte header, so the header read
    // itself fails with an IO error before any corruption check.
    Bytes cut = base.serialize();
    cut.resize(keep);
    auto reader = RpkReader::from_source(memory_file(cut));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().variant().index(), io);
    EXPECT_EQ(display_of(reader.error()), "IO error: failed to fill whole buffer");
  }
}

TEST(RpkReader, RefusesDamagedEntriesWhenRead) {
  struct Case {
    const char* name;
    std::function<void(Archive&)> damage;
    std::string ns;
    std::uint32_t id;
    std::string text;
  };
  const Archive base = sample();
  const std::uint64_t size = base.file_size();
  const auto plain = std::to_string(kCompressible.size());
  // Entry 1 is eor/cell 5 with comp_size 2, entry 3 the compressed 3000-byte frame, entry 4 the
  // raw "port". Offset size - 1 plus comp_size 2 ends one byte past the file; size + 1 makes the
  // frame decode short (3001 expected, 3000 got); size - 1 leaves no room for the last byte;
  // comp_size + 1 takes in the first byte of entry 4's payload.
  const Case cases[] = {
      {"offset plus size overflows", [](Archive& a) { a.entries[1].offset = kU64Max - 1; }, "eor/cell", 5,
       "Corruption detected: Entry offset overflow for 0x00000005: offset 18446744073709551614 + comp_size "
       "2"},
      {"range ends one byte past the file", [size](Archive& a) { a.entries[1].offset = size - 1; },
       "eor/cell", 5,
       "Corruption detected: Entry range out of bounds for 0x00000005: offset " + std::to_string(size - 1) +
           " + comp_size 2 > file_len " + std::to_string(size)},
      {"frame decodes short", [](Archive& a) { a.entries[3].size += 1; }, "eor/portal", 0x06000001,
       "Corruption detected: Decompressed size mismatch for 0x06000001: expected " +
           std::to_string(kCompressible.size() + 1) + ", got " + plain},
      {"frame decodes long", [](Archive& a) { a.entries[3].size -= 1; }, "eor/portal", 0x06000001,
       "Failed to recover compressed file 06000001"},
      {"raw bytes flagged compressed", [](Archive& a) { a.entries[4].flags |= ENTRY_FLAG_COMPRESSED; },
       "eor/portal", 0x06000002, "Failed to recover compressed file 06000002"},
      {"frame cut short", [](Archive& a) { a.entries[3].comp_size -= 1; }, "eor/portal", 0x06000001,
       "Failed to recover compressed file 06000001"},
      {"frame followed by other bytes", [](Archive& a) { a.entries[3].comp_size += 1; }, "eor/portal",
       0x06000001, "Failed to recover compressed file 06000001"},
      {"empty frame", [](Archive& a) { a.entries[3].comp_size = 0; }, "eor/portal", 0x06000001,
       "Failed to recover compressed file 06000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a = sample();
    c.damage(a);
    // Open must still succeed, because these cases damage only index entries and payload fields.
    auto reader = a.open();
    ASSERT_TRUE(reader) << display_of(reader.error());
    auto data = reader->get_file_in_namespace(c.ns, c.id);
    ASSERT_FALSE(data);
    EXPECT_EQ(display_of(data.error()), c.text);
    // The reader stays usable after a failed read.
    EXPECT_EQ(reader->get_file_in_namespace("eor/cell", 9).value(), Bytes{9});
  }
}

TEST(RpkReader, RawEntryOfNoBytesIsEmpty) {
  Archive a;
  // Nothing is stored, so the entry's comp_size is 0 and its offset equals the metadata offset;
  // the read must still give an empty result.
  a.add("eor/local", 2, {}, false);
  auto reader = a.open().value();
  EXPECT_EQ(reader.read_entry_at(0)->comp_size, 0u);
  EXPECT_TRUE(reader.get_file_in_namespace("eor/local", 2).value().empty());
}

TEST(RpkReader, MissingKeysAreNotFoundWithTheIdAskedFor) {
  auto reader = sample().open().value();
  struct Case {
    std::string ns;
    std::uint32_t id;
  };
  // The cases probe both edges of each namespace's span: ids stored just past one span's end or
  // just before the next span's start must not answer for the wrong namespace.
  const Case cases[] = {
      {"eor/local", 1},          // namespace absent
      {"eor/cel", 1},            // a prefix of a present label
      {"eor/cell", 0},           // below the first id
      {"eor/cell", 10},          // above the last id
      {"eor/cell", 6},           // between two ids
      {"eor/cell", kU32Max},     // the largest id
      {"eor/cell", 0x06000001},  // stored first in the next namespace's run, above every cell id
      {"eor/portal", 5},         // stored, but in the previous namespace's run
      {"eor/portal", 0x06000003},  // above the last id of the last namespace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + std::to_string(c.id));
    auto data = reader.get_file_in_namespace(c.ns, c.id);
    ASSERT_FALSE(data);
    ASSERT_TRUE(data.error().is<DatError::NotFound>());
    // The error carries the id that was asked for.
    EXPECT_EQ(data.error().as<DatError::NotFound>().file_id, c.id);
  }
  // Still usable for every stored key afterwards.
  for (const auto& [ns, id] : {Case{"eor/cell", 1}, Case{"eor/cell", 5}, Case{"eor/cell", 9},
                               Case{"eor/portal", 0x06000001}, Case{"eor/portal", 0x06000002}}) {
    EXPECT_TRUE(reader.get_file_in_namespace(ns, id)) << ns << " " << id;
  }

  // An empty label is refused as an invalid namespace, not reported as a missing file.
  auto bad = reader.get_file_in_namespace("", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(display_of(bad.error()), "Invalid namespace: namespace label cannot be empty");
}

TEST(RpkReader, SpanDecidesTheNamespaceOfALookup) {
  // An entry whose own label field is damaged is still found through its namespace's span;
  // its namespace_id() reports the damage.
  Archive a = sample();
  // Clearing the entry's label field leaves the span records untouched, so the lookup still lands
  // on it and only namespace_id() sees the empty label.
  a.entries[1].namespace_ = {};
  auto reader = a.open().value();
  EXPECT_EQ(reader.get_file_in_namespace("eor/cell", 5).value(), (Bytes{5, 5}));
  auto ns = reader.read_entry_at(1)->namespace_id();
  ASSERT_FALSE(ns);
  EXPECT_EQ(display_of(ns.error()), "Invalid namespace: namespace label cannot be empty");
}

TEST(RpkReader, ReadEntryAtRefusesIndexesPastTheIndex) {
  Archive a = sample();
  // With this tail a read at index 5 would land on in-file bytes, so the refusal has to come from
  // the entry count and not from the file length.
  a.tail = Bytes(RpkEntry::kSize, 0x41);  // a plausible-looking record after the index
  auto reader = a.open().value();
  EXPECT_TRUE(reader.read_entry_at(4));
  for (const std::uint32_t index : {5u, kU32Max}) {
    auto entry = reader.read_entry_at(index);
    ASSERT_FALSE(entry);
    EXPECT_TRUE(entry.error().is<DatError::Other>()) << display_of(entry.error());
  }
}

TEST(RpkReader, OpenReportsThePathThatCannotBeOpened) {
  auto reader = RpkReader::open("/nonexistent-dir/boot.rpk");
  ASSERT_FALSE(reader);
  ASSERT_TRUE(reader.error().is<DatError::PathError>());
  EXPECT_EQ(display_of(reader.error()),
            "Failed to open file at /nonexistent-dir/boot.rpk: No such file or directory (os error 2)");
}

// A frame written without its content size, as streaming compressors do.
Bytes streamed_frame(const Bytes& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The margin above ZSTD_compressBound lets the ZSTD_e_end call flush everything at once, so a
  // return of 0 means the frame is complete.
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // The first call takes in the input; the second, with ZSTD_e_end, flushes it and closes the
  // frame.
  std::size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  EXPECT_FALSE(ZSTD_isError(left));
  left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(cctx);
  // Cut to the bytes actually written, so no zero padding follows the frame.
  out.resize(o.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

TEST(RpkReader, DecompressionIsBoundedByTheExpectedSizeAndTheFrame) {
  const Bytes data = repeated(1000, 'z');
  // Both frame kinds must give the same results, so decompress_zstd cannot depend on the frame's
  // content size field.
  for (const Bytes& frame : {zstd_frame(data), streamed_frame(data)}) {
    EXPECT_EQ(RpkReader::decompress_zstd(frame, 1000).value(), data);
    // 999 is one byte short of the 1000 the frame holds.
    EXPECT_FALSE(RpkReader::decompress_zstd(frame, 999));  // no room for the last byte
    // A size claimed far beyond what the frame can produce never sizes the buffer.
    auto shorter = RpkReader::decompress_zstd(frame, kU32Max).value();
    EXPECT_EQ(shorter, data);
    // Even with kU32Max claimed, the capacity stays within one block, so the buffer grows with
    // what the frame yields and is never sized from the claim.
    EXPECT_LE(shorter.capacity(), std::size_t{128 * 1024});  // one zstd block at most
  }
  // Two valid frames back to back decode to 2000 bytes, exactly the room given, yet are refused:
  // only a single frame is accepted.
  Bytes two = zstd_frame(data);
  const Bytes second = zstd_frame(data);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_FALSE(RpkReader::decompress_zstd(two, 2000));
  // Nine bytes that are not a zstd frame at all.
  EXPECT_FALSE(RpkReader::decompress_zstd(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, 10));
}

}  // namespace
}  // namespace tarnwick::dat
