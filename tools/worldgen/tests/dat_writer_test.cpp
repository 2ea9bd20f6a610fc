/*
 * Checks the LRS compressor and the DAT writer by reading their output back through the dat
 * library: compressed buffers go through its decompressor, and whole DAT files through DatDatabase
 * in both mapped and positional access. A parameterised suite varies block size, block layout and
 * a per-entry block cap over the same hundred generated files; separate tests cover an empty
 * directory, a repeated id and byte-exact header fields. Each test writes into its own TempDir,
 * which is removed with the whole tree when it goes out of scope.
 */
#include "tarnwick/worldgen/dat_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/dat/utils/decompress.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"

namespace tarnwick::worldgen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// mkdtemp replaces the XXXXXX suffix with a unique name and creates the directory; the destructor
// deletes it and everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // Memory-backed when the machine has it: the tests create and truncate many files.
    std::error_code ec;
    // /dev/shm is used only when it is a directory and writable; otherwise the system temp
    // directory.
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = ((shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
                        "dat_writer_XXXXXX")
                           .string();
    // mkdtemp rewrites the template in place, which is why it is a mutable std::string passed by
    // data().
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Each byte is the low 8 bits of one draw, so a seeded generator gives the same data every run.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Text-like data with plenty of repeats, as assets have.
Bytes repetitive_bytes(std::mt19937& rng, std::size_t n) {
  static const std::string words[] = {"stone ", "wall ", "tree ", "grass ", "\x01\x02\x03\x04", "water "};
  Bytes b;
  while (b.size() < n) {
    // Appends whole words until at least n bytes exist, then cuts to exactly n; n = 0 skips the
    // loop and returns empty.
    const auto& w = words[rng() % 6];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// The first four bytes of each packed buffer, read by load_u32, must hold the unpacked length, and
// unpacking must give the input back, including for empty and one-byte input.
TEST(LrsCompress, RoundTripsThroughTheDecompressor) {
  std::mt19937 rng(7);
  const std::vector<Bytes> inputs = {
      {},
      {0x41},
      Bytes(5000, 0),                 // long overlapping runs of one byte
      random_bytes(rng, 3000),        // incompressible
      repetitive_bytes(rng, 100000),  // distances across the whole window
  };
  for (const Bytes& in : inputs) {
    const Bytes packed = lrs_compress(in);
    ASSERT_GE(packed.size(), 4u);
    EXPECT_EQ(common::load_u32(packed.data()), in.size());
    EXPECT_EQ(dat::decompress_lrs(packed), in) << "input of " << in.size() << " bytes";
  }
  // The generator has moved on, so this is a fresh 100000-byte input; both bounds require real
  // shrinkage, not just a valid stream.
  EXPECT_LT(lrs_compress(repetitive_bytes(rng, 100000)).size(), 40000u);
  EXPECT_LT(lrs_compress(Bytes(5000, 0)).size(), 700u);
}

// One parameter set; max_blocks goes into every entry's DatEntryOptions and adds a Max suffix to
// the test name only when non-zero.
struct Layout {
  std::uint32_t block_size;
  BlockLayout layout;
  std::uint32_t max_blocks;
};

class DatWriterRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(DatWriterRoundTrip, EveryFileReadsBackThroughTheDatabase) {
  const Layout p = GetParam();
  TempDir dir;
  const auto path = dir.path / "w.dat";
  DatWriterOptions opt;
  opt.header.block_size = p.block_size;
  opt.header.master_map_id = 0x1234;
  opt.layout = p.layout;
  // With room for five entries per node, a hundred entries need several levels, which the
  // node_count check below relies on.
  opt.node_capacity = 5;  // a few levels from a hundred entries
  auto w = DatWriter::create(path, opt);
  ASSERT_TRUE(w) << w.error();

  // Seeded by block size, so each parameter set gets its own but repeatable data.
  std::mt19937 rng(p.block_size);
  std::map<std::uint32_t, Bytes> expected;
  std::map<std::uint32_t, std::uint32_t> flags;
  for (std::uint32_t i = 0; i < 100; ++i) {
    // 7919 shares no factor with 1000, so i·7919 mod 1000 is distinct for each of the hundred i
    // and ids arrive out of order: i = 1 gives 919, i = 2 gives 838.
    const std::uint32_t id = 0x0E000000 + i * 7919 % 1000;
    // Every tenth file is empty; otherwise i divisible by 3 draws up to 4999 bytes and the rest up
    // to 299, e.g. i = 3 up to 4999, i = 30 zero.
    const std::size_t size = i % 10 == 0 ? 0 : rng() % (i % 3 == 0 ? 5000 : 300);
    Bytes data = i % 2 ? repetitive_bytes(rng, size) : random_bytes(rng, size);
    DatEntryOptions eo;
    // Compressed entries are i = 1, 5, 9, …, all odd and so all repetitive data.
    eo.compress = i % 4 == 1;
    eo.bit_flags = (i % 5) << 16;  // bits other than bit 0 are carried, not interpreted
    eo.max_blocks = p.max_blocks;
    auto e = w->add_file(id, data, eo);
    ASSERT_TRUE(e) << e.error();
    // The writer sets bit 0 of the returned flags exactly when the entry was compressed, and the
    // read-back flags must equal these returned ones.
    EXPECT_EQ(e->bit_flags & kDatFlagCompressed, eo.compress ? 1u : 0u);
    expected[id] = std::move(data);
    flags[id] = e->bit_flags;
  }
  auto summary = w->finish();
  ASSERT_TRUE(summary) << summary.error();
  // All hundred ids are distinct, so the count is 100.
  EXPECT_EQ(summary->entry_count, expected.size());
  EXPECT_GT(summary->node_count, 6u);

  for (auto access : {dat::DatDatabase::Access::Mapped, dat::DatDatabase::Access::Positional}) {
    auto db = dat::DatDatabase::new_(path, access);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(db->header().block_size, p.block_size);
    EXPECT_EQ(db->header().master_map_id, 0x1234u);
    // The file_size the writer filled into the header must match both the summary and the real
    // file length.
    EXPECT_EQ(db->header().file_size, summary->file_size);
    EXPECT_EQ(db->file_length(), summary->file_size);
    ASSERT_EQ(db->files().size(), expected.size());
    for (const auto& [id, data] : expected) {
      ASSERT_TRUE(db->files().contains(id));
      EXPECT_EQ(db->files().get(id)->bit_flags, flags[id]);
      auto got = db->get_file(id);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, data) << std::hex << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatWriterRoundTrip,
                         ::testing::Values(Layout{1024, BlockLayout::Contiguous, 0},
                                           Layout{64, BlockLayout::Interleaved, 0},
                                           Layout{64, BlockLayout::Scattered, 0},
                                           Layout{256, BlockLayout::Scattered, 2},  // long last runs
                                           Layout{5, BlockLayout::Interleaved, 0},  // one data byte a block
                                           Layout{4, BlockLayout::Contiguous, 3},  // empty blocks, then a run
                                           Layout{2, BlockLayout::Contiguous, 0}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // Builds unique names such as Block256ScatteredMax2 from the block
                           // size, layout and any cap.
                           const Layout& p = info.param;
                           const char* kind = p.layout == BlockLayout::Contiguous    ? "Contiguous"
                                              : p.layout == BlockLayout::Interleaved ? "Interleaved"
                                                                                     : "Scattered";
                           std::string name = "Block" + std::to_string(p.block_size) + kind;
                           if (p.max_blocks != 0) name += "Max" + std::to_string(p.max_blocks);
                           return name;
                         });

// A writer finished with no files writes a zero root offset and still opens as an empty database;
// adding id 5 twice keeps only the second contents.
TEST(DatWriter, RepeatedIdKeepsTheLastFileAndEmptyDirectoryHasNoRoot) {
  TempDir dir;
  {
    // The one-argument create uses default options.
    auto w = DatWriter::create(dir.path / "empty.dat");
    ASSERT_TRUE(w);
    auto s = w->finish();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->root_offset, 0u);
    auto db = dat::DatDatabase::new_(dir.path / "empty.dat");
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(db->files().empty());
  }
  auto w = DatWriter::create(dir.path / "dup.dat");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_file(5, Bytes{1, 2, 3}));
  ASSERT_TRUE(w->add_file(5, Bytes{9}));
  ASSERT_TRUE(w->finish());
  auto db = dat::DatDatabase::new_(dir.path / "dup.dat");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->files().size(), 1u);
  EXPECT_EQ(*db->get_file(5), Bytes{9});
}

TEST(DatWriter, HeaderFieldsAreWrittenAsGiven) {
  TempDir dir;
  DatWriterOptions opt;
  // Initialised in field order: the two zero slots are file_size and root_offset, set just below,
  // and {} is version_string.
  opt.header = {0x11, 512, 0, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, {}, 15};
  // The four listed bytes fill the front; the remaining twelve become zero.
  opt.header.version_string = {'v', '1', 0, 0xFF};
  opt.header.root_offset = 0xABCD;
  opt.header.file_size = 0x99;
  // With both fills off the writer keeps 0xABCD and 0x99 instead of computing them, so every
  // header byte is predictable.
  opt.fill_root_offset = false;
  opt.fill_file_size = false;
  auto w = DatWriter::create(dir.path / "h.dat", opt);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->finish());
  // Seventeen fields in order, each little-endian; version_string is 16 raw bytes.
  const Bytes bytes = {
      0x11, 0, 0, 0,  0x00, 0x02, 0, 0, 0x99, 0, 0, 0, 3,  0, 0, 0, 4,  0, 0, 0, 5,  0, 0, 0,
      6,    0, 0, 0,  7,    0,    0, 0, 0xCD, 0xAB, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0,
      12,   0, 0, 0,  13,   0,    0, 0, 14,   0,    0, 0, 'v', '1', 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,
      0,    0, 0, 0,  15,   0,    0, 0,
  };
  // Checks the hand-written table itself has the header's length before comparing.
  ASSERT_EQ(bytes.size(), kDatHeaderSize);
  std::FILE* f = std::fopen((dir.path / "h.dat").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Bytes on_disk(kDatHeaderSize);
  // The header is read from kDatHeaderOffset, where the writer places it.
  std::fseek(f, kDatHeaderOffset, SEEK_SET);
  ASSERT_EQ(std::fread(on_disk.data(), 1, on_disk.size(), f), on_disk.size());
  std::fclose(f);
  EXPECT_EQ(on_disk, bytes);
}

}  // namespace
}  // namespace tarnwick::worldgen
