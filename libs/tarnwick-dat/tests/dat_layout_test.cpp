// A DAT file laid out byte by byte at fixed offsets, without the generator's writer: a
// header field, directory entry field or block link placed wrong in the reader and the
// writer alike still fails here.

#include <cstring>

#include "dat_test_support.hpp"

namespace tarnwick::dat::testing {
namespace {

struct HandFile {
  Bytes b;
  void u32(std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void bytes(std::size_t at, const Bytes& data) {
    if (b.size() < at + data.size()) b.resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

constexpr std::uint32_t kRoot = 0x200, kChild = 0x900, kA1 = 0x1000, kA2 = 0x1100, kB = 0x1200, kC = 0x1300;

// Entry k of the node at `node`: 24 bytes from node + 4 (the block's link) + 252 + 24k.
void put_entry(HandFile& f, std::uint32_t node, std::uint32_t k, const DatFileEntry& e) {
  const std::size_t at = node + 4 + 252 + 24 * k;
  f.u32(at + 0, e.bit_flags);
  f.u32(at + 4, e.id);
  f.u32(at + 8, e.offset);
  f.u32(at + 12, e.size);
  f.u32(at + 16, e.timestamp);
  f.u32(at + 20, e.version);
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Raw in two linked blocks; compressed (bit 0) in one; raw with other flag bits set.
const DatFileEntry kA{0x00000010, 0x0E00000A, kA1, 300, 0x5F000001, 7};
const DatFileEntry kBEntry{0x00010001, 0x0E00000B, kB, 9, 0x5F000002, 8};
const DatFileEntry kCEntry{0x00020002, 0x0E00000C, kC, 5, 0x5F000003, 9};

Bytes hand_laid_dat() {
  HandFile f;
  f.b.assign(kDatHeaderOffset, 0xEE);  // never read
  const std::uint32_t fields[] = {
      0x4C420001,  // 0x140 magic
      256,         // 0x144 block_size
      0x1309,      // 0x148 file_size
      0x0D0D0001,  // 0x14C dataset
      0x0D0D0002,  // 0x150 subset
      0x0D0D0003,  // 0x154 free_head
      0x0D0D0004,  // 0x158 free_tail
      0x0D0D0005,  // 0x15C free_count
      kRoot,       // 0x160 root_offset
      0x0D0D0006,  // 0x164 new_lru
      0x0D0D0007,  // 0x168 old_lru
      0x0D0D0008,  // 0x16C use_lru
      0x0D0D0009,  // 0x170 master_map_id
      0x0D0D000A,  // 0x174 engine_version
      0x0D0D000B,  // 0x178 game_version
  };
  for (std::size_t i = 0; i < std::size(fields); ++i) f.u32(0x140 + 4 * i, fields[i]);
  f.bytes(0x17C, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'});
  f.u32(0x18C, 0x0D0D000C);  // version_minor

  // Each node is one block whose link is 0, so its 1716 bytes follow the link in one run.
  // The root holds A and follows child slots 0 and 1 (count 1); slot 1 is empty and the
  // slots above it are never read.
  f.u32(kRoot, 0);
  f.u32(kRoot + 4 + 4 * 0, kChild);
  f.u32(kRoot + 4 + 4 * 2, 0xFFFFFF00);
  f.u32(kRoot + 4 + 248, 1);
  put_entry(f, kRoot, 0, kA);
  f.u32(kChild, 0);
  f.u32(kChild + 4 + 248, 2);  // a leaf: slot 0 is 0
  put_entry(f, kChild, 0, kBEntry);
  put_entry(f, kChild, 1, kCEntry);

  const Bytes a = pattern(300);
  f.u32(kA1, kA2);
  f.bytes(kA1 + 4, Bytes(a.begin(), a.begin() + 252));
  f.u32(kA2, 0);
  f.bytes(kA2 + 4, Bytes(a.begin() + 252, a.end()));
  f.u32(kB, 0);
  f.bytes(kB + 4, Bytes{0x06, 0, 0, 0, 0x20, 'a', 'b', 0x02, 0x02});  // "ababab"
  f.u32(kC, 0);
  f.bytes(kC + 4, Bytes{'p', 'l', 'a', 'i', 'n'});
  return f.b;
}

TEST(DatLayout, HandLaidFileReadsFieldByField) {
  TempDir dir;
  const Bytes file = hand_laid_dat();
  ASSERT_EQ(file.size(), 0x1309u);
  write_all(dir / "hand.dat", file);
  for (auto access : kAccesses) {
    auto db = DatDatabase::new_(dir / "hand.dat", access);
    ASSERT_TRUE(db) << db.error().display();
    const DatHeader& h = db->header();
    EXPECT_EQ(h.magic, 0x4C420001u);
    EXPECT_EQ(h.block_size, 256u);
    EXPECT_EQ(h.file_size, 0x1309u);
    EXPECT_EQ(h.dataset, 0x0D0D0001u);
    EXPECT_EQ(h.subset, 0x0D0D0002u);
    EXPECT_EQ(h.free_head, 0x0D0D0003u);
    EXPECT_EQ(h.free_tail, 0x0D0D0004u);
    EXPECT_EQ(h.free_count, 0x0D0D0005u);
    EXPECT_EQ(h.root_offset, kRoot);
    EXPECT_EQ(h.new_lru, 0x0D0D0006u);
    EXPECT_EQ(h.old_lru, 0x0D0D0007u);
    EXPECT_EQ(h.use_lru, 0x0D0D0008u);
    EXPECT_EQ(h.master_map_id, 0x0D0D0009u);
    EXPECT_EQ(h.engine_version, 0x0D0D000Au);
    EXPECT_EQ(h.game_version, 0x0D0D000Bu);
    EXPECT_EQ(std::string(h.version_string.begin(), h.version_string.end()), "0123456789ABCDEF");
    EXPECT_EQ(h.version_minor, 0x0D0D000Cu);

    ASSERT_EQ(db->files().size(), 3u);
    EXPECT_EQ(entry_of(*db, kA.id), kA);
    EXPECT_EQ(entry_of(*db, kBEntry.id), kBEntry);
    EXPECT_EQ(entry_of(*db, kCEntry.id), kCEntry);

    EXPECT_EQ(db->get_file(kA.id).value(), pattern(300));
    EXPECT_EQ(db->get_file(kBEntry.id).value(), (Bytes{'a', 'b', 'a', 'b', 'a', 'b'}));
    EXPECT_EQ(db->get_file(kCEntry.id).value(), (Bytes{'p', 'l', 'a', 'i', 'n'}));
  }
}

}  // namespace
}  // namespace tarnwick::dat::testing
