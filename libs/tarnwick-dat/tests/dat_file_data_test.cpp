/*
 * Writes DAT files, some with blocks laid out by hand, and reads them back through each access
 * mode in kAccesses, checking content and exact error text. The chain cases pin down how
 * read_file_data follows a file: each block starts with a 4-byte link, a nonzero link is followed
 * after the block's data, and a zero link turns the rest into one contiguous run. Further cases
 * cover links, loops and lengths that go beyond the file. Other tests cover get_file's expansion
 * of files flagged with bit 0, for_each_file's offset order and stop signal, and reads after the
 * file shrinks under an open database.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>

#include "dat_test_support.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"

namespace tarnwick::dat::testing {
namespace {

constexpr std::uint32_t kNowhere = 0xFFFFFF00;

// The i / 251 term shifts the sequence every 251 bytes, so it does not repeat with the 256-byte
// period of i * 7; with the default seed, byte 0 is 3 and byte 251 is (1757 + 3 + 1) mod 256 =
// 225.
Bytes pattern(std::size_t n, std::uint8_t seed = 3) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  return b;
}

std::span<const std::uint8_t> part(const Bytes& b, std::size_t from, std::size_t n) {
  return std::span(b).subspan(from, n);
}

// In the expected error text, {a} stands for the chain's start offset and {len} for the file
// length; both are filled in when the error is compared.
struct ChainCase {
  const char* name;
  std::uint32_t block_size;
  std::uint32_t size;
  // Writes the blocks and returns the chain's first offset.
  std::function<std::uint32_t(DatWriter&, const Bytes&)> build;
  const char* error;  // nullptr: the content must be the first `size` bytes of the pattern
};

// Splits 3000 bytes over three 1024-byte blocks of 1020 data bytes each: 1020 + 1020 + 960. The
// read has every byte before it reaches last_link, so that link is never followed.
std::uint32_t three_blocks(DatWriter& w, const Bytes& c, std::uint32_t last_link) {
  // Placed out of order: the chain runs c -> a -> b.
  const std::uint32_t a = *w.allocate(1024), b = *w.allocate(1024), first = *w.allocate(1024);
  EXPECT_TRUE(w.write_block(first, a, part(c, 0, 1020)));
  EXPECT_TRUE(w.write_block(a, b, part(c, 1020, 1020)));
  EXPECT_TRUE(w.write_block(b, last_link, part(c, 2040, 960)));
  return first;
}

const ChainCase kChains[] = {
    {"three blocks, last link not followed", 1024, 3000,
     [](DatWriter& w, const Bytes& c) { return three_blocks(w, c, kNowhere); }, nullptr},
    {"first block ends the chain: one long run", 1024, 3000,
     [](DatWriter& w, const Bytes& c) {
       // 4096 bytes are allocated for a 1024-byte block because the zero link makes the read take
       // all 3000 bytes in one run, past the block's end.
       const std::uint32_t at = *w.allocate(4096);
       EXPECT_TRUE(w.write_block(at, 0, part(c, 0, 3000)));
       return at;
     },
     nullptr},
    {"two blocks, then a long run", 64, 1000,
     [](DatWriter& w, const Bytes& c) {
       // Each 64-byte block carries 60 data bytes, so 120 come from the chain and the other 880
       // from the run after the zero link.
       const std::uint32_t run = *w.allocate(1024), second = *w.allocate(64), first = *w.allocate(64);
       EXPECT_TRUE(w.write_block(first, second, part(c, 0, 60)));
       EXPECT_TRUE(w.write_block(second, run, part(c, 60, 60)));
       EXPECT_TRUE(w.write_block(run, 0, part(c, 120, 880)));
       return first;
     },
     nullptr},
    {"block size below 4: everything from the first block", 2, 500,
     [](DatWriter& w, const Bytes& c) {
       // Below 4 bytes, the expected result is all 500 bytes read on from the first block's data,
       // so the kNowhere link is never followed.
       const std::uint32_t at = *w.allocate(1024);
       EXPECT_TRUE(w.write_block(at, kNowhere, part(c, 0, 500)));
       return at;
     },
     nullptr},
    {"block size 4: empty blocks, then the run", 4, 300,
     [](DatWriter& w, const Bytes& c) {
       // A 4-byte block is only its link, so a and b add no data and all 300 bytes come from the
       // run.
       const std::uint32_t run = *w.allocate(512), b = *w.allocate(4), a = *w.allocate(4);
       EXPECT_TRUE(w.write_block(a, b, {}));
       EXPECT_TRUE(w.write_block(b, run, {}));
       EXPECT_TRUE(w.write_block(run, 0, part(c, 0, 300)));
       return a;
     },
     nullptr},
    {"loop after the needed blocks is never followed", 1024, 2040,
     [](DatWriter& w, const Bytes& c) {
       // 2040 bytes are exactly two blocks of 1020, so b's link back to a is never read.
       const std::uint32_t a = *w.allocate(1024), b = *w.allocate(1024);
       EXPECT_TRUE(w.write_block(a, b, part(c, 0, 1020)));
       EXPECT_TRUE(w.write_block(b, a, part(c, 1020, 1020)));
       return a;
     },
     nullptr},
    {"link leads past the end", 1024, 3000,
     [](DatWriter& w, const Bytes&) {
       const std::uint32_t at = *w.allocate(1024);
       EXPECT_TRUE(w.write_block(at, kNowhere, {}));
       return at;
     },
     "IO error: failed to fill whole buffer"},
    {"long run passes the end", 1024, 100000,
     [](DatWriter& w, const Bytes&) {
       const std::uint32_t at = *w.allocate(1024);
       EXPECT_TRUE(w.write_block(at, 0, {}));
       return at;
     },
     "IO error: failed to fill whole buffer"},
    {"chain starts past the end", 1024, 10, [](DatWriter&, const Bytes&) { return kNowhere; },
     "IO error: failed to fill whole buffer"},
    {"loop of empty blocks", 4, 10,
     [](DatWriter& w, const Bytes&) {
       // Empty blocks that point at each other never add bytes, so loop detection is what ends
       // this read.
       const std::uint32_t a = *w.allocate(4), b = *w.allocate(4);
       EXPECT_TRUE(w.write_block(a, b, {}));
       EXPECT_TRUE(w.write_block(b, a, {}));
       return a;
     },
     "Corruption detected: block chain starting at {a} loops back on itself"},
    {"block linking to itself", 1024, 5000,
     [](DatWriter& w, const Bytes&) {
       // Each pass over a adds 1020 bytes, so 5000 bytes would need five blocks; the second visit
       // to a is reported as a loop.
       const std::uint32_t a = *w.allocate(1024);
       EXPECT_TRUE(w.write_block(a, a, {}));
       return a;
     },
     "Corruption detected: block chain starting at {a} loops back on itself"},
    {"size beyond the file on overlapping blocks", 0x1000, 0x8000,
     [](DatWriter& w, const Bytes&) {
       // Nine blocks four bytes apart: every link and run lies inside the file, but
       // together they claim more bytes than the file has.
       const std::uint32_t a = *w.allocate(0x2000);
       // Blocks 0 to 7 each link to the block four bytes on and give 4092 bytes, 32736 in all;
       // block 8 has a zero link, and its run supplies the last 32 of the 32768 bytes requested.
       for (std::uint32_t k = 0; k < 9; ++k)
         EXPECT_TRUE(w.write_block(a + 4 * k, k < 8 ? a + 4 * (k + 1) : 0, {}));
       return a;
     },
     "Corruption detected: file data of 32768 bytes at {a} cannot fit in a file of {len} bytes"},
};

TEST(DatFileData, ChainsAreFollowedBlockByBlock) {
  const Bytes content = pattern(4000);
  for (const ChainCase& c : kChains) {
    TempDir dir;
    auto w = make_writer(dir / "c.dat", c.block_size);
    const std::uint32_t start = c.build(w, content);
    finish(w);
    for (auto access : kAccesses) {
      auto db = DatDatabase::new_(dir / "c.dat", access);
      ASSERT_TRUE(db) << c.name << ": " << db.error().display();
      auto got = db->read_file_data(start, c.size);
      if (c.error == nullptr) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_EQ(*got, Bytes(content.begin(), content.begin() + c.size)) << c.name;
      } else {
        ASSERT_FALSE(got) << c.name;
        std::string want = c.error;
        // {a} becomes the start offset written as 0x plus eight zero-padded hex digits; {len}
        // becomes the file length in bytes.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{a}", fmt::format("{:#010x}", start)},
                                  {"{len}", std::to_string(db->file_length())}}) {
          if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
        }
        EXPECT_EQ(got.error().display(), want) << c.name;
      }
    }
  }
}

TEST(DatFileData, SizeZeroReadsNothing) {
  TempDir dir;
  auto w = make_writer(dir / "z.dat");
  finish(w);
  for (auto access : kAccesses) {
    auto db = DatDatabase::new_(dir / "z.dat", access);
    ASSERT_TRUE(db);
    // A size of zero returns an empty result even at kNowhere, so no block is read.
    for (std::uint32_t offset : {0u, kNowhere}) {
      auto got = db->read_file_data(offset, 0);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->empty());
    }
  }
}

TEST(DatFileData, OffsetsWrapAtFourGiB) {
  // A sparse file just over 4 GiB: the block at 0xFFFFFFFE has a zero link, so its run
  // starts at (0xFFFFFFFE + 4) mod 2^32 = 2.
  TempDir dir;
  const auto path = dir / "big.dat";
  {
    auto w = make_writer(path);
    finish(w);
  }
  const Bytes content = pattern(100);
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The content goes at offset 2, where the wrapped run starts; ftruncate then extends the file
  // sparsely to 0x100000010, so the link bytes at 0xFFFFFFFE read back as zeros.
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 2), 100);
  ASSERT_EQ(::ftruncate(fd, 0x100000010LL), 0);
  ::close(fd);
  for (auto access : kAccesses) {
    auto db = DatDatabase::new_(path, access);
    ASSERT_TRUE(db) << db.error().display();
    auto got = db->read_file_data(0xFFFFFFFE, 100);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, content);
  }
}

TEST(DatGetFile, ExpandsFlaggedFilesAndReturnsOthersAsStored) {
  TempDir dir;
  auto w = make_writer(dir / "g.dat", 256);
  // The first four bytes hold the expanded size, 6, low byte first; the case with U = 0 below has
  // zeros there.
  const Bytes ababab{0x06, 0, 0, 0, 0x20, 0x61, 0x62, 0x02, 0x02};
  const Bytes big = pattern(5000);
  worldgen::DatEntryOptions compressed{.bit_flags = 1};
  ASSERT_TRUE(w.add_stored(1, ababab, compressed));
  ASSERT_TRUE(w.add_stored(2, ababab, {.bit_flags = 0xFFFFFFFE}));          // bit 0 clear: as stored
  ASSERT_TRUE(w.add_stored(3, Bytes{7, 8, 9}, compressed));                 // too short to hold a size
  ASSERT_TRUE(w.add_stored(4, Bytes{0, 0, 0, 0, 0x00, 0x61}, compressed));  // U = 0
  ASSERT_TRUE(w.add_file(5, big, {.compress = true}));
  // Id 6 has a kNowhere offset and a size of 10, so get_file on it fails with an IO error.
  w.add_entry(DatEntry{0, 6, kNowhere, 10, 0, 0});
  finish(w);
  for (auto access : kAccesses) {
    auto db = DatDatabase::new_(dir / "g.dat", access);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(*db->get_file(1), (Bytes{0x61, 0x62, 0x61, 0x62, 0x61, 0x62}));
    EXPECT_EQ(*db->get_file(2), ababab);
    EXPECT_EQ(*db->get_file(3), (Bytes{7, 8, 9}));
    EXPECT_EQ(*db->get_file(4), Bytes{});
    EXPECT_EQ(*db->get_file(5), big);
    // The stored size is below the 5000 bytes that come back, so file 5 really was stored
    // compressed.
    EXPECT_LT(entry_of(*db, 5).size, big.size());
    EXPECT_EQ(db->get_file(6).error().display(), "IO error: failed to fill whole buffer");
    EXPECT_EQ(db->get_file(0x1F).error().display(), "File ID 0000001F not found in provider");
    EXPECT_EQ(db->get_file(0xFFFFFFFF).error().display(), "File ID FFFFFFFF not found in provider");
    EXPECT_EQ(*db->get_file(1), (Bytes{0x61, 0x62, 0x61, 0x62, 0x61, 0x62}));  // still usable
  }
}

TEST(DatForEachFile, FetchesEveryFileOnceInOffsetOrder) {
  TempDir dir;
  worldgen::DatWriterOptions opt;
  opt.header.block_size = 128;
  opt.layout = worldgen::BlockLayout::Interleaved;
  auto w = DatWriter::create(dir / "e.dat", opt);
  ASSERT_TRUE(w);
  std::mt19937 rng(11);
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t id = static_cast<std::uint32_t>(rng());
    ASSERT_TRUE(
        w->add_file(id, pattern(rng() % 2000, static_cast<std::uint8_t>(i)), {.compress = i % 3 == 0}));
  }
  // This entry's data lies at kNowhere, so the walk must hand its error to the callback and go on.
  w->add_entry(DatEntry{0, 0xBAD, kNowhere, 10, 0, 0});
  finish(*w);
  for (auto access : kAccesses) {
    auto db = DatDatabase::new_(dir / "e.dat", access);
    ASSERT_TRUE(db) << db.error().display();
    std::map<std::uint32_t, Bytes> seen;
    std::uint32_t last_offset = 0;
    std::size_t errors = 0;
    auto walked = db->for_each_file([&](std::uint32_t id, DatResult<Bytes>&& bytes) {
      const std::uint32_t offset = entry_of(*db, id).offset;
      // last_offset starts at 0, so the first callback always passes; after that, offsets must not
      // decrease.
      EXPECT_GE(offset, last_offset);
      last_offset = offset;
      if (!bytes) {
        EXPECT_EQ(id, 0xBADu);
        EXPECT_EQ(bytes.error().display(), "IO error: failed to fill whole buffer");
        ++errors;
      } else {
        EXPECT_TRUE(seen.emplace(id, std::move(*bytes)).second) << "twice: " << id;
      }
      return DatDatabase::Visit::Continue;
    });
    ASSERT_TRUE(walked);
    EXPECT_EQ(errors, 1u);
    ASSERT_EQ(seen.size() + 1, db->files().size());
    for (const auto& [id, bytes] : seen) EXPECT_EQ(bytes, *db->get_file(id));

    std::size_t calls = 0;
    // Returning Stop from the first callback ends the walk after one call, and the walk still
    // reports success.
    ASSERT_TRUE(db->for_each_file([&](std::uint32_t, DatResult<Bytes>&&) {
      ++calls;
      return DatDatabase::Visit::Stop;
    }));
    EXPECT_EQ(calls, 1u);
  }
}

// A file cut short after it was opened: the mapped pages past the new end are gone, and
// every read that touches them fails with an error naming the file instead of killing the
// process. Reads of the part still there keep working.
TEST(DatTruncatedUnderneath, ReadsOfLostPagesFailWithTheFileNamed) {
  TempDir dir;
  const auto path = dir / "t.dat";
  auto w = make_writer(path, 1024);
  const Bytes first = pattern(3000, 1), last = pattern(200000, 2);
  ASSERT_TRUE(w.add_file(1, first));
  ASSERT_TRUE(w.add_file(2, last));
  finish(w);
  for (auto access : kAccesses) {
    auto db = DatDatabase::new_(path, access);
    ASSERT_TRUE(db) << db.error().display();
    // Cut at the first page boundary at or after the start of file 2, which spans many pages.
    const std::uint64_t cut = (std::uint64_t{entry_of(*db, 2).offset} + 4095) / 4096 * 4096;
    // File 1 needs three 1024-byte blocks, all before the cut, so it must still read; at least two
    // whole pages of file 2 lie beyond the cut.
    ASSERT_LE(entry_of(*db, 1).offset + 3 * 1024, cut);
    ASSERT_LT(cut + 8192, db->file_length());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);

    const auto lost = db->get_file(2);
    ASSERT_FALSE(lost);
    // The two access modes report the lost pages differently: the mapped reader names the file and
    // the cause, and the other mode gives the plain short-read IO error.
    if (access == DatDatabase::Access::Mapped) {
      EXPECT_THAT(lost.error().display(),
                  ::testing::StartsWith("IO error: " + path.string() + " could not be read"));
      EXPECT_THAT(lost.error().display(),
                  ::testing::HasSubstr("the file was truncated or its storage failed"));
    } else {
      EXPECT_EQ(lost.error().display(), "IO error: failed to fill whole buffer");
    }
    EXPECT_EQ(*db->get_file(1), first);  // still usable
    std::size_t errors = 0;
    ASSERT_TRUE(db->for_each_file([&](std::uint32_t id, DatResult<Bytes>&& bytes) {
      EXPECT_EQ(bytes.has_value(), id == 1) << id;
      errors += bytes ? 0 : 1;
      return DatDatabase::Visit::Continue;
    }));
    EXPECT_EQ(errors, 1u);

    // Put the file back whole for the other way of reading.
    db = std::unexpected(DatError::NotFound{0});
    auto again = make_writer(path, 1024);
    ASSERT_TRUE(again.add_file(1, first));
    ASSERT_TRUE(again.add_file(2, last));
    finish(again);
  }
}

}  // namespace
}  // namespace tarnwick::dat::testing
