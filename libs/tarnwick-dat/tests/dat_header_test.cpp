/*
 * Checks how the DAT header is read. A header is laid out by hand with every field distinct,
 * written to a temporary file and opened through DatDatabase::new_, so a swapped or shifted field
 * shows up as a mismatch. Cutting the same bytes at chosen lengths checks that the error names the
 * field the file ends in, and that both access modes give the same message. A missing path and a
 * directory check the two ways opening can fail. distinct_header supplies the values, and
 * header_file turns them into the bytes each test writes.
 */
#include "tarnwick/dat/dat_header.hpp"

#include "dat_test_support.hpp"

namespace tarnwick::dat::testing {
namespace {

// Gives the sixteen u32 fields the values 0x01010101, 0x02020202 and so on, so a field read from
// another field's offset cannot match by chance.
worldgen::DatHeaderFields distinct_header() {
  worldgen::DatHeaderFields h;
  std::uint32_t v = 0x01010101;
  for (std::uint32_t* f : {&h.magic, &h.block_size, &h.file_size, &h.dataset, &h.subset, &h.free_head,
                           &h.free_tail, &h.free_count, &h.root_offset, &h.new_lru, &h.old_lru, &h.use_lru,
                           &h.master_map_id, &h.engine_version, &h.game_version, &h.version_minor}) {
    *f = v;
    v += 0x01010101;
  }
  // Cleared after the loop so the directory is empty and opening reads nothing beyond the header,
  // which ends with version_minor.
  h.root_offset = 0;
  // 0xF0 to 0xFF, a byte pattern that none of the u32 values uses.
  for (std::size_t i = 0; i < 16; ++i) h.version_string[i] = static_cast<std::uint8_t>(0xF0 + i);
  return h;
}

// Laid out here field by field rather than by the generator's encoder, so the two cannot
// share a mistake.
Bytes header_file(const worldgen::DatHeaderFields& h) {
  // The filler is kDatHeaderOffset long, so the header starts at 0x140, where the truncation cases
  // below expect magic.
  Bytes file(kDatHeaderOffset, 0xEE);  // whatever lies before the header is never read
  auto u32 = [&](std::uint32_t v) {
    // Little-endian, low byte first.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Fifteen u32 fields fill 0x140 to 0x17C; the 16-byte version_string follows at 0x17C and
  // version_minor at 0x18C, giving a 0x190-byte file.
  for (std::uint32_t v : {h.magic, h.block_size, h.file_size, h.dataset, h.subset, h.free_head, h.free_tail,
                          h.free_count, h.root_offset, h.new_lru, h.old_lru, h.use_lru, h.master_map_id,
                          h.engine_version, h.game_version}) {
    u32(v);
  }
  file.insert(file.end(), h.version_string.begin(), h.version_string.end());
  u32(h.version_minor);
  return file;
}

TEST(DatHeader, SeventeenFieldsAreReadInOrderAt0x140) {
  TempDir dir;
  const auto h = distinct_header();
  write_all(dir / "h.dat", header_file(h));
  auto db = DatDatabase::new_(dir / "h.dat");
  ASSERT_TRUE(db) << db.error().display();
  const DatHeader& got = db->header();
  EXPECT_EQ(got.magic, h.magic);
  EXPECT_EQ(got.block_size, h.block_size);
  EXPECT_EQ(got.file_size, h.file_size);
  EXPECT_EQ(got.dataset, h.dataset);
  EXPECT_EQ(got.subset, h.subset);
  EXPECT_EQ(got.free_head, h.free_head);
  EXPECT_EQ(got.free_tail, h.free_tail);
  EXPECT_EQ(got.free_count, h.free_count);
  EXPECT_EQ(got.root_offset, 0u);
  EXPECT_EQ(got.new_lru, h.new_lru);
  EXPECT_EQ(got.old_lru, h.old_lru);
  EXPECT_EQ(got.use_lru, h.use_lru);
  EXPECT_EQ(got.master_map_id, h.master_map_id);
  EXPECT_EQ(got.engine_version, h.engine_version);
  EXPECT_EQ(got.game_version, h.game_version);
  EXPECT_EQ(got.version_string, h.version_string);
  EXPECT_EQ(got.version_minor, h.version_minor);
  // root_offset 0: an empty directory, and nothing past the header exists to be read.
  EXPECT_TRUE(db->files().empty());
}

TEST(DatHeader, FileEndingInsideTheHeaderNamesTheField) {
  struct Case {
    std::size_t length;
    const char* field;
    const char* cause;
  };
  const char* eof = "failed to fill whole buffer";
  // The named field is the one the cut falls in or starts: 0x150 is 0x140 + 4 * 4, the fifth
  // field, subset. Cuts inside the version string report a different cause than the u32 fields do.
  const Case cases[] = {
      {0, "magic", eof},
      {0x100, "magic", eof},
      {0x143, "magic", eof},
      {0x144, "block_size", eof},
      {0x150, "subset", eof},
      {0x160, "root_offset", eof},
      {0x178, "game_version", eof},
      {0x17C, "version_string", "not enough bytes in reader"},
      {0x18B, "version_string", "not enough bytes in reader"},
      {0x18C, "version_minor", eof},
      {0x18F, "version_minor", eof},
  };
  TempDir dir;
  const Bytes full = header_file(distinct_header());
  for (const Case& c : cases) {
    write_all(dir / "short.dat", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length)));
    // The truncated file is opened in both access modes, and each must give the same BinRead error
    // text.
    for (auto access : kAccesses) {
      auto db = DatDatabase::new_(dir / "short.dat", access);
      ASSERT_FALSE(db) << c.length;
      ASSERT_TRUE(db.error().is<DatError::BinRead>()) << db.error().display();
      EXPECT_EQ(db.error().display(),
                fmt::format("Binary read error: {}\nWhile parsing field '{}' in DatHeader", c.cause, c.field))
          << "length " << c.length;
    }
  }
}

TEST(DatHeader, MissingFileIsAPathErrorAndAnUnreadableOneAnIoError) {
  TempDir dir;
  const auto path = dir / "missing.dat";
  auto db = DatDatabase::new_(path);
  ASSERT_FALSE(db);
  ASSERT_TRUE(db.error().is<DatError::PathError>());
  EXPECT_EQ(db.error().as<DatError::PathError>().path, path);
  // The message joins the path with the OS error text and its errno.
  EXPECT_EQ(db.error().display(),
            "Failed to open file at " + path.string() + ": No such file or directory (os error 2)");

  // A directory opens but cannot be read.
  auto dir_db = DatDatabase::new_(dir.path);
  ASSERT_FALSE(dir_db);
  EXPECT_EQ(dir_db.error().display(), "IO error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarnwick::dat::testing
