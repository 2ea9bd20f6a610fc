// RPK archives laid out byte by byte, by a small writer that knows nothing of the library's
// own records: a field order, width or offset that the reader and the writer got wrong in
// the same way still fails here.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"

namespace tarnwick::dat {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Little-endian appends, written out by hand.
struct Le {
  Bytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void label(const std::string& s) {  // 32 bytes: the text, then zeros
    for (std::size_t i = 0; i < 32; ++i) out.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
  }
  void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
};

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

struct HandEntry {
  std::string label;
  std::uint32_t id;
  std::uint32_t type_id;
  Bytes data;  // the resource's bytes
  bool compressed = false;
  std::uint8_t extra_flags = 0;  // bits the reader ignores
  std::uint8_t storage_id = 0;
  std::uint16_t reserved = 0;

  Bytes stored() const {
    if (!compressed) return data;
    Bytes frame(ZSTD_compressBound(data.size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
    return frame;
  }
};

struct HandArchive {
  std::uint64_t index_offset = 0;
  std::uint32_t metadata_size = 0;
  std::vector<std::uint64_t> offsets;  // of each entry's stored bytes, in index order
  Bytes bytes;
};

// `entries` in index order; payloads are stored in `payload_order` (positions in `entries`).
HandArchive lay_out(const std::vector<HandEntry>& entries, const std::vector<std::size_t>& payload_order) {
  HandArchive a;
  a.offsets.resize(entries.size());
  Le payloads;
  for (std::size_t i : payload_order) {
    a.offsets[i] = 24 + payloads.out.size();
    payloads.bytes(entries[i].stored());
  }
  // One metadata record per run of equal labels.
  struct Run {
    std::string label;
    std::uint32_t start, count;
  };
  std::vector<Run> runs;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    if (runs.empty() || runs.back().label != entries[i].label) runs.push_back({entries[i].label, i, 0});
    ++runs.back().count;
  }
  a.metadata_size = static_cast<std::uint32_t>(4 + 40 * runs.size());
  a.index_offset = 24 + payloads.out.size() + a.metadata_size;

  Le f;
  f.bytes(text("RPK"));
  f.u8(0);
  f.u32(2);
  f.u32(static_cast<std::uint32_t>(entries.size()));
  f.u64(a.index_offset);
  f.u32(a.metadata_size);
  f.bytes(payloads.out);
  f.u32(static_cast<std::uint32_t>(runs.size()));
  for (const Run& r : runs) {
    f.label(r.label);
    f.u32(r.start);
    f.u32(r.count);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HandEntry& e = entries[i];
    const Bytes stored = e.stored();
    f.label(e.label);
    f.u32(e.id);
    f.u32(e.type_id);
    f.u64(a.offsets[i]);
    f.u32(static_cast<std::uint32_t>(e.data.size()));
    f.u32(static_cast<std::uint32_t>(stored.size()));
    f.u8(static_cast<std::uint8_t>((e.compressed ? 1 : 0) | e.extra_flags));
    f.u8(e.storage_id);
    f.u16(e.reserved);
  }
  a.bytes = std::move(f.out);
  return a;
}

class ArchiveFile {
 public:
  explicit ArchiveFile(const Bytes& bytes) {
    std::string tmpl = (fs::temp_directory_path() / "rpk-layout-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~ArchiveFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }
  Bytes read() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
};

// Three namespaces. Each run's ids lie above the previous run's, so a search that strays
// one entry past its run meets a real id of the next one. Every field of every entry
// differs from its neighbours, and the payloads are stored out of index order.
const std::vector<HandEntry> kEntries = {
    {"eor/cell", 0x10, 0xA0000001, text("cell 10"), false, 0x02, 0x5A, 0xBEEF},
    {"eor/cell", 0x20, 0xA0000002, text("cell twenty")},
    {"eor/cell", 0x30, 0xA0000003, Bytes(300, 'z'), true, 0x80, 0x01, 0x0102},
    {"eor/local", 0x40, 0xB0000004, text("local 40")},
    {"eor/portal", 0x50, 0xC0000005, text("portal 50")},
    {"eor/portal", 0x60, 0xC0000006, text("")},
    {"eor/portal", 0x70, 0xC0000007, text("portal 70, the last")},
};
const std::vector<std::size_t> kPayloadOrder = {6, 2, 0, 4, 3, 1, 5};

TEST(RpkLayout, ReaderFollowsAHandLaidArchive) {
  const HandArchive hand = lay_out(kEntries, kPayloadOrder);
  const ArchiveFile file(hand.bytes);
  auto reader = RpkReader::open(file.path());
  ASSERT_TRUE(reader) << reader.error().display();

  EXPECT_EQ(reader->header().entry_count, 7u);
  EXPECT_EQ(reader->header().index_offset, hand.index_offset);
  EXPECT_EQ(reader->header().metadata_size, 4u + 3 * 40);

  struct Span {
    std::string label;
    std::uint32_t start, count;
    bool operator==(const Span&) const = default;
  };
  std::vector<Span> spans;
  for (const auto& s : reader->namespace_spans())
    spans.push_back({std::string(s.ns.as_str()), s.start_index, s.entry_count});
  EXPECT_EQ(spans, (std::vector<Span>{{"eor/cell", 0, 3}, {"eor/local", 3, 1}, {"eor/portal", 4, 3}}));

  for (std::uint32_t i = 0; i < kEntries.size(); ++i) {
    const HandEntry& want = kEntries[i];
    SCOPED_TRACE(want.label + " " + std::to_string(want.id));
    auto e = reader->read_entry_at(i);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->namespace_id().value().as_str(), want.label);
    EXPECT_EQ(e->file_id, want.id);
    EXPECT_EQ(e->type_id, want.type_id);
    EXPECT_EQ(e->offset, hand.offsets[i]);
    EXPECT_EQ(e->size, want.data.size());
    EXPECT_EQ(e->comp_size, want.stored().size());
    EXPECT_EQ(e->flags, (want.compressed ? 1 : 0) | want.extra_flags);
    EXPECT_EQ(e->storage_id, want.storage_id);
    EXPECT_EQ(e->reserved, want.reserved);
    EXPECT_EQ(reader->get_file_in_namespace(want.label, want.id).value(), want.data);
  }
  EXPECT_NE(kEntries[2].stored().size(), kEntries[2].data.size());  // the frame really is smaller
}

TEST(RpkLayout, LookupsStayInsideTheirNamespaceSpan) {
  const ArchiveFile file(lay_out(kEntries, kPayloadOrder).bytes);
  auto reader = RpkReader::open(file.path());
  ASSERT_TRUE(reader) << reader.error().display();

  // Every stored id, its neighbours and both ends of the id range, asked of every namespace
  // (and of one that is absent): only the namespace's own run may answer.
  std::set<std::uint32_t> ids = {0, 0xFFFFFFFF};
  for (const auto& e : kEntries) ids.insert({e.id - 1, e.id, e.id + 1});
  for (const std::string label : {"eor/cell", "eor/local", "eor/portal", "eor/other"}) {
    for (const std::uint32_t id : ids) {
      SCOPED_TRACE(label + " " + std::to_string(id));
      std::optional<Bytes> want;
      for (const auto& e : kEntries) {
        if (e.label == label && e.id == id) want = e.data;
      }
      auto got = reader->get_file_in_namespace(label, id);
      if (want) {
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, *want);
      } else {
        ASSERT_FALSE(got) << got->size() << " bytes";
        ASSERT_TRUE(got.error().is<DatError::NotFound>()) << got.error().display();
        EXPECT_EQ(got.error().as<DatError::NotFound>().file_id, id);
      }
    }
  }
}

TEST(RpkLayout, WriterLaysOutTheBytesOfAHandLaidArchive) {
  // Payloads of a few bytes are stored raw, so the whole file is known in advance.
  const std::vector<HandEntry> entries = {
      {"eor/cell", 0x00000007, 11, text("c7")},    {"eor/cell", 0xA9B4FFFE, 12, text("cfe")},
      {"eor/cellar", 0x00000001, 13, text("x")},   {"eor/portal", 0x01000001, 14, text("")},
      {"eor/portal", 0x06000002, 15, text("p62")},
  };
  const std::vector<std::size_t> added = {4, 1, 3, 0, 2};  // the order of the writer's calls
  const HandArchive hand = lay_out(entries, added);

  const ArchiveFile file(Bytes{});
  auto writer = RpkStreamWriter::create(file.path());
  ASSERT_TRUE(writer) << writer.error().display();
  for (std::size_t i : added) {
    const HandEntry& e = entries[i];
    ASSERT_TRUE(writer->add(e.label, e.id, e.type_id, e.data));
  }
  ASSERT_TRUE(std::move(*writer).finish());
  EXPECT_EQ(file.read(), hand.bytes);
}

}  // namespace
}  // namespace tarnwick::dat
