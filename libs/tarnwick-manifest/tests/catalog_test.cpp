/*
 * Tests NamespaceCatalog's writer. It checks the exact bytes of empty and flagged catalogs, the
 * per-entry encoding, and the stable sort in new_. It also checks that a file is body, CRC-32 and
 * 'SNPR' trailer and decodes back, that OS write errors are rendered as text, and that encode_body
 * aborts on unsorted entries or full digests. The written helper goes through write_to on a real
 * descriptor, so the tests see what actually reaches a file rather than only encode_body's result.
 */
#include "tarnwick/manifest/catalog.hpp"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "catalog_test_util.hpp"

namespace tarnwick::manifest {
namespace {

using test::Bytes;
using test::digest_of;

// Reads back what write_to put into an anonymous temporary file.
Bytes written(const NamespaceCatalog& c) {
  // A tmpfile disappears once closed; fileno gives write_to a plain descriptor.
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  const int fd = fileno(f);
  EXPECT_TRUE(c.write_to(fd).has_value());
  // The size comes from seeking to the end; pread then reads from offset 0 wherever the file
  // offset was left.
  Bytes out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  std::fclose(f);
  return out;
}

TEST(NamespaceCatalog, EmptyCatalogIsHeaderCrcAndTrailer) {
  const Bytes file = written(NamespaceCatalog::new_("eor/portal", 0, {}));
  // The smallest file is 16 header bytes with count 0, four CRC bytes and the trailer: 24 bytes.
  const Bytes want = {'R', 'P', 'N', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0xC1, 0xF7, 0x1C, 0x88,  // CRC-32 of the 16 header bytes
                      'S', 'N', 'P', 'R'};
  EXPECT_EQ(file, want);
}

TEST(NamespaceCatalog, CrcCoversTheHeader) {
  const Bytes plain = written(NamespaceCatalog::new_("n", 0, {}));
  const Bytes flagged = written(NamespaceCatalog::new_("n", 0x02, {}));
  ASSERT_EQ(flagged.size(), 24u);
  EXPECT_EQ(flagged[5], 0x02);
  // Only flag byte 5 differs from the plain file, yet the CRC changes, so the CRC covers the
  // header.
  EXPECT_EQ(Bytes(flagged.begin() + 16, flagged.begin() + 20), (Bytes{0x00, 0x4E, 0x70, 0xD0}));
  EXPECT_NE(Bytes(plain.begin() + 16, plain.begin() + 20),
            Bytes(flagged.begin() + 16, flagged.begin() + 20));
}

// Entry bytes after the 16-byte header: delta, digest prefix, size.
TEST(NamespaceCatalog, EntryEncoding) {
  const auto d1 = digest_of(0x11);
  const auto d2 = digest_of(0x22);
  auto entry = [](std::initializer_list<std::uint8_t> delta, const std::array<std::uint8_t, 16>& d,
                  std::initializer_list<std::uint8_t> size) {
    Bytes b(delta);
    b.insert(b.end(), d.begin(), d.end());
    b.insert(b.end(), size);
    return b;
  };
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<CatalogEntry> entries;
    Bytes want;
  };
  // The first delta is taken from 0, so it equals the id. 0xFFFFFFFF needs five groups, and the
  // last one, 0x0F, holds bits 28 to 31. Size 300 is 0x12C: the low seven bits 0x2C plus the
  // continuation bit give 0xAC, then 0x02 follows. 128 is 0x80 0x01, and UINT64_MAX is nine 0xFF
  // bytes and then 0x01 for bit 63.
  const Case cases[] = {
      {"consecutive ids", {{100, 5, d1}, {101, 6, d2}},
       concat(entry({100}, d1, {5}), entry({1}, d2, {6}))},
      {"first id zero", {{0, 0, d1}}, entry({0x00}, d1, {0x00})},
      {"largest jump", {{0xFFFFFFFF, 127, d1}}, entry({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, d1, {0x7F})},
      {"two-byte size", {{7, 300, d1}}, entry({7}, d1, {0xAC, 0x02})},
      {"128", {{128, 128, d1}}, entry({0x80, 0x01}, d1, {0x80, 0x01})},
      {"largest size", {{1, UINT64_MAX, d1}},
       entry({1}, d1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = NamespaceCatalog::new_("n", 0, c.entries).encode_body();
    ASSERT_GE(body.size(), 16u);
    // The entry count sits little-endian at bytes 8 to 11.
    EXPECT_EQ(test::read_u32(body, 8), c.entries.size());
    EXPECT_EQ(Bytes(body.begin() + 16, body.end()), c.want);
  }
}

TEST(NamespaceCatalog, NewSortsStablyAndEqualIdsGetDeltaZero) {
  const auto da = digest_of(0xA0);
  const auto db = digest_of(0xB0);
  // The two entries with id 20 must keep their input order (size 2 before size 9), so the sort has
  // to be stable.
  const auto c = NamespaceCatalog::new_(
      "eor/cell", 0, {{30, 3, da}, {20, 2, da}, {10, 1, da}, {20, 9, db}, {5, 0, db}});
  EXPECT_EQ(c.namespace_, "eor/cell");
  const std::vector<CatalogEntry> want = {
      {5, 0, db}, {10, 1, da}, {20, 2, da}, {20, 9, db}, {30, 3, da}};
  EXPECT_EQ(c.entries, want);

  const Bytes body = c.encode_body();
  // Fourth entry starts after three entries of 1 + 16 + 1 bytes.
  const std::size_t fourth = 16 + 3 * 18;
  // The repeated id 20 encodes as delta 0x00; 17 bytes later comes its one-byte size, 9.
  EXPECT_EQ(body[fourth], 0x00);
  EXPECT_EQ(body[fourth + 17], 9);
  EXPECT_EQ(decode_catalog(written(c)).value().entries, want);
}

TEST(NamespaceCatalog, FileIsBodyCrcTrailerAndDecodesBack) {
  std::mt19937 rng(7);
  std::vector<CatalogEntry> entries(500);
  for (auto& e : entries) {
    // Random right shifts spread ids and sizes over all encoded lengths; repeated ids are
    // possible, and new_ sorts them.
    e.file_id = static_cast<std::uint32_t>(rng()) >> (rng() % 32);
    e.size = (std::uint64_t{rng()} << 32 | rng()) >> (rng() % 64);
    for (auto& b : e.digest_prefix) b = static_cast<std::uint8_t>(rng());
  }
  const auto c = NamespaceCatalog::new_("eor/local", 0, entries);
  const Bytes file = written(c);
  const Bytes body = c.encode_body();
  // 8 = four CRC bytes plus the four-byte trailer.
  ASSERT_EQ(file.size(), body.size() + 8);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin()));
  // The CRC of the body is stored little-endian right after it.
  EXPECT_EQ(test::read_u32(file, body.size()), test::crc32_of(body));
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{'S', 'N', 'P', 'R'}));

  const DecodedCatalog d = decode_catalog(file).value();
  EXPECT_EQ(d.flags, 0);
  EXPECT_EQ(d.entries, c.entries);
}

TEST(NamespaceCatalog, WriteErrorsAreRendered) {
  const auto c = NamespaceCatalog::new_("n", 0, {{1, 2, digest_of(3)}});
  // On Linux /dev/full fails every write with ENOSPC (28); descriptor -1 gives EBADF (9).
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(c.write_to(full).error(), "No space left on device (os error 28)");
  ::close(full);
  EXPECT_EQ(c.write_to(-1).error(), "Bad file descriptor (os error 9)");
}

TEST(NamespaceCatalogDeathTest, ProgrammingErrorsStopEncoding) {
  // The "threadsafe" style re-runs the test binary for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Built directly, bypassing new_'s sort, so encode_body sees descending ids.
  NamespaceCatalog unsorted{"n", 0, {{2, 0, {}}, {1, 0, {}}}};
  EXPECT_DEATH(unsorted.encode_body(), "^entries must be sorted ascending by file_id\n$");

  const auto full_digest = NamespaceCatalog::new_("n", CATALOG_FLAG_FULL_SHA256, {{1, 0, {}}});
  EXPECT_DEATH(full_digest.encode_body(),
               "^CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec\n$");

  // Without entries the flag is only recorded.
  const Bytes body = NamespaceCatalog::new_("n", CATALOG_FLAG_FULL_SHA256, {}).encode_body();
  EXPECT_EQ(body.size(), 16u);
  EXPECT_EQ(body[5], CATALOG_FLAG_FULL_SHA256);
}

}  // namespace
}  // namespace tarnwick::manifest
