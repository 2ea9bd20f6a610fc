// Random and damaged DAT files and compressed payloads. Fixed seeds and bounded counts keep
// these fast and repeatable; the sanitizer build runs them too. The generators are shaped so
// that most inputs open and hand out files, and the tests check that they do.

#include <map>
#include <random>

#include "dat_test_support.hpp"
#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/utils/decompress.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"
#include "lrs_reference.hpp"

namespace tarnwick::dat::testing {
namespace {

using Rng = std::mt19937_64;

std::uint32_t pick(Rng& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

Bytes random_content(Rng& rng, std::size_t n) {
  Bytes b(n);
  const std::uint32_t alphabet = 1 + pick(rng, 255);  // small alphabets compress
  for (auto& x : b) x = static_cast<std::uint8_t>(pick(rng, alphabet));
  return b;
}

std::string describe(const DatResult<Bytes>& r) { return r ? fmt::format("{} bytes", r->size()) : r.error().display(); }

// How far the generated inputs got: how many opened, how many files they listed, and how
// many of those were fetched (and, of these, expanded from compressed form).
struct Reach {
  int inputs = 0, opened = 0;
  std::size_t listed = 0, fetched = 0, expanded = 0;
};

// Most inputs open and most of their files are fetched, a good share of them expanded;
// yet some inputs fail, so the error paths are taken too.
void expect_reach(const Reach& r) {
  EXPECT_GT(2 * r.opened, r.inputs) << r.opened << " of " << r.inputs << " inputs opened";
  EXPECT_LT(r.opened, r.inputs);
  EXPECT_GT(10 * r.fetched, 8 * r.listed) << r.fetched << " of " << r.listed << " listed files fetched";
  EXPECT_GT(5 * r.expanded, r.fetched) << r.expanded << " of " << r.fetched << " fetched files expanded";
}

// The mapped and the positional database must agree on everything, and the bulk fetch
// must hand out what get_file gives.
void check_agreement(const std::filesystem::path& path, const std::string& what, Reach& reach) {
  ++reach.inputs;
  auto mapped = DatDatabase::new_(path, DatDatabase::Access::Mapped);
  auto positional = DatDatabase::new_(path, DatDatabase::Access::Positional);
  ASSERT_EQ(mapped.has_value(), positional.has_value()) << what;
  if (!mapped) {
    EXPECT_EQ(mapped.error().display(), positional.error().display()) << what;
    return;
  }
  ++reach.opened;
  reach.listed += mapped->files().size();
  EXPECT_EQ(mapped->header(), positional->header()) << what;
  ASSERT_EQ(mapped->files(), positional->files()) << what;
  std::map<std::uint32_t, DatResult<Bytes>> fetched;
  for (const auto& [id, entry] : mapped->files()) {
    auto a = mapped->get_file(id);
    auto b = positional->get_file(id);
    ASSERT_EQ(describe(a), describe(b)) << what << " id " << id;
    if (a) {
      ++reach.fetched;
      reach.expanded += entry.is_compressed();
      EXPECT_EQ(*a, *b) << what;
      if (entry.is_compressed()) {
        auto stored = mapped->read_file_data(entry.offset, entry.size);
        ASSERT_TRUE(stored);
        EXPECT_LE(a->size(), lrs_output_bound(*stored));
      }
    }
    fetched.emplace(id, std::move(a));
  }
  std::size_t visits = 0;
  auto walked = mapped->for_each_file([&](std::uint32_t id, DatResult<Bytes>&& bytes) {
    ++visits;
    EXPECT_EQ(describe(bytes), describe(fetched.at(id))) << what;
    if (bytes) {
      EXPECT_EQ(*bytes, *fetched.at(id)) << what;
    }
    return DatDatabase::Visit::Continue;
  });
  EXPECT_TRUE(walked);
  EXPECT_EQ(visits, fetched.size()) << what;
}

Bytes build_base(const TempDir& dir, Rng& rng) {
  static const std::uint32_t kBlockSizes[] = {4, 5, 16, 64, 256, 1024, 2048};
  DatWriterOptions opt;
  opt.header.block_size = kBlockSizes[pick(rng, 7)];
  opt.layout = static_cast<worldgen::BlockLayout>(pick(rng, 3));
  opt.seed = rng();
  opt.node_capacity = 1 + pick(rng, 8);
  auto w = DatWriter::create(dir / "base.dat", opt);
  EXPECT_TRUE(w);
  const std::uint32_t files = 1 + pick(rng, 40);
  for (std::uint32_t i = 0; i < files; ++i) {
    worldgen::DatEntryOptions eo;
    eo.compress = pick(rng, 3) == 0;
    eo.max_blocks = pick(rng, 4) == 0 ? 1 + pick(rng, 3) : 0;
    eo.bit_flags = pick(rng, 4) == 0 ? static_cast<std::uint32_t>(rng()) & ~1u : 0;
    EXPECT_TRUE(w->add_file(pick(rng, 200), random_content(rng, pick(rng, 700)), eo));
  }
  EXPECT_TRUE(w->finish());
  return read_all(dir / "base.dat");
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
}

Bytes mutate(const Bytes& base, Rng& rng) {
  Bytes b = base;
  const std::uint32_t len = static_cast<std::uint32_t>(b.size());
  // Mostly one edit, and mostly one that leaves the directory readable: a new block size, a
  // new root or a cut loses the directory nearly every time, so those come seldom and most
  // mutants still open and reach their files.
  static constexpr int kKinds[] = {0, 0, 0, 1, 1, 5, 5, 2, 3, 4};
  const int rounds = pick(rng, 4) == 0 ? 2 + static_cast<int>(pick(rng, 3)) : 1;
  for (int i = 0; i < rounds; ++i) {
    switch (kKinds[pick(rng, 10)]) {
      case 0:  // flip a byte anywhere
        b[pick(rng, static_cast<std::uint32_t>(b.size()))] ^= static_cast<std::uint8_t>(1 + pick(rng, 255));
        break;
      case 1: {  // a plausible offset or count where a link, child or entry field may sit
        const std::uint32_t values[] = {0, 1, 4, 61, 62, len - 2, len, pick(rng, len), 0xFFFFFFFF,
                                        static_cast<std::uint32_t>(rng())};
        put_u32(b, pick(rng, len / 4) * 4, values[pick(rng, 10)]);
        break;
      }
      case 2:  // the header's block size
        put_u32(b, kDatHeaderOffset + 4, pick(rng, 3) == 0 ? pick(rng, 6) : pick(rng, 4096));
        break;
      case 3:  // the root
        put_u32(b, kDatHeaderOffset + 32, pick(rng, 2) ? pick(rng, len) : static_cast<std::uint32_t>(rng()));
        break;
      case 4:  // cut the file short
        b.resize(pick(rng, len + 1));
        if (b.empty()) return b;
        break;
      default:  // a run of random bytes
        for (std::uint32_t at = pick(rng, len), n = pick(rng, 64); n > 0 && at < b.size(); --n, ++at) {
          b[at] = static_cast<std::uint8_t>(rng());
        }
        break;
    }
  }
  return b;
}

TEST(DatFuzz, MutatedDatFilesReadTheSameBothWaysAndNeverCrash) {
  Rng rng(0x5EED);
  TempDir dir;
  Reach bases, mutated;
  for (int family = 0; family < 12; ++family) {
    const Bytes base = build_base(dir, rng);
    check_agreement(dir / "base.dat", fmt::format("base {}", family), bases);
    for (int i = 0; i < 25; ++i) {
      write_all(dir / "m.dat", mutate(base, rng));
      check_agreement(dir / "m.dat", fmt::format("family {} mutation {}", family, i), mutated);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  expect_reach(mutated);
}

// Writes `content` as a chain of contiguous blocks from `at`, growing the file as needed.
void put_chain(Bytes& b, std::uint32_t at, std::uint32_t block_size, const Bytes& content) {
  const std::uint32_t per_block = block_size - 4;
  std::size_t done = 0;
  do {
    const std::size_t chunk = std::min<std::size_t>(per_block, content.size() - done);
    const bool last = done + chunk == content.size();
    if (b.size() < at + 4 + chunk) b.resize(at + 4 + chunk);
    put_u32(b, at, last ? 0 : at + block_size);
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(done), chunk, b.begin() + at + 4);
    done += chunk;
    at += block_size;
  } while (done < content.size());
}

// Random bytes around a directory and files placed as real chains: a random block size, a
// tree of one to four nodes with up to 61 entries each, and files of random content (some
// flagged compressed, so random bytes go through the decompressor). A few entries, child
// slots and counts are left wild, so failing paths are taken too.
Bytes plausible_random_dat(Rng& rng) {
  const std::uint32_t block_size = pick(rng, 4) == 0 ? 8 + pick(rng, 120) : 128 + pick(rng, 2048);
  Bytes b = random_content(rng, kDatHeaderOffset + 80 + pick(rng, 4000));
  put_u32(b, kDatHeaderOffset + 4, block_size);
  auto end = [&] { return static_cast<std::uint32_t>(b.size()); };
  auto wild = [&] { return pick(rng, 20) == 0; };

  const std::uint32_t nodes = 1 + pick(rng, 4);
  std::vector<std::uint32_t> node_at(nodes);
  for (auto& at : node_at) {  // room for each node, filled in below
    at = end();
    put_chain(b, at, block_size, Bytes(1716, 0));
  }
  for (std::uint32_t n = 0; n < nodes; ++n) {
    Bytes node = random_content(rng, 1716);
    auto set = [&](std::size_t at, std::uint32_t v) { put_u32(node, at, v); };
    const std::uint32_t count = wild() ? 62 + pick(rng, 10) : pick(rng, 62);
    set(248, count);
    // Node n has children 2n + 1 and 2n + 2, so no node is reached twice; now and then one
    // slot holds anything at all.
    for (std::uint32_t slot = 0; slot < 62; ++slot) {
      const std::uint32_t child = 2 * n + 1 + slot;
      set(4 * slot, slot < 2 && child < nodes ? node_at[child] : 0);
    }
    if (wild()) set(4 * pick(rng, 62), static_cast<std::uint32_t>(rng()));
    for (std::uint32_t k = 0; k < std::min(count, 61u); ++k) {
      const Bytes content = random_content(rng, pick(rng, 600));
      const std::size_t e = 252 + 24 * k;
      const bool compressed = pick(rng, 3) == 0;
      set(e + 0, static_cast<std::uint32_t>(rng() & ~1ull) | (compressed ? 1 : 0));
      set(e + 4, pick(rng, 300));
      if (wild()) {
        set(e + 8, pick(rng, end() + 100));
        set(e + 12, pick(rng, 5000));
      } else {
        set(e + 8, end());
        set(e + 12, static_cast<std::uint32_t>(content.size()));
        put_chain(b, end(), block_size, content);
      }
    }
    put_chain(b, node_at[n], block_size, node);
  }
  put_u32(b, kDatHeaderOffset + 32, wild() ? pick(rng, end()) : node_at[0]);
  return b;
}

TEST(DatFuzz, RandomFilesWithAPlausibleDirectory) {
  Rng rng(0xF11E);
  TempDir dir;
  Reach reach;
  for (int i = 0; i < 150; ++i) {
    write_all(dir / "r.dat", plausible_random_dat(rng));
    check_agreement(dir / "r.dat", fmt::format("random file {}", i), reach);
    if (::testing::Test::HasFatalFailure()) return;
  }
  expect_reach(reach);
}

TEST(DatFuzz, DecompressionMatchesTheDefinitionOnAnyInput) {
  Rng rng(0xC0DE);
  for (int i = 0; i < 3000; ++i) {
    Bytes in;
    if (i % 3 == 0) {
      in = random_content(rng, pick(rng, 300));  // anything at all
    } else {
      in = worldgen::lrs_compress(random_content(rng, pick(rng, 2000)));
      if (i % 3 == 2) {  // damaged: flipped bytes, a wrong size, a cut
        for (std::uint32_t k = pick(rng, 4); k > 0; --k) in[pick(rng, static_cast<std::uint32_t>(in.size()))] ^= 0xFF;
        if (pick(rng, 2)) put_u32(in, 0, static_cast<std::uint32_t>(rng()));
        in.resize(pick(rng, static_cast<std::uint32_t>(in.size()) + 1));
      }
    }
    const Bytes out = decompress_lrs(in);
    ASSERT_EQ(out, lrs_reference_decompress(in)) << "case " << i;
    EXPECT_LE(out.capacity(), std::max<std::uint64_t>(lrs_output_bound(in), in.size()));
  }
}

}  // namespace
}  // namespace tarnwick::dat::testing
