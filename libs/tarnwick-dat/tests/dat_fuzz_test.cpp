// Random and damaged DAT files and compressed payloads. Fixed seeds and bounded counts keep
// these fast and repeatable; the sanitizer build runs them too.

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

// The mapped and the positional database must agree on everything, and the bulk fetch
// must hand out what get_file gives.
void check_agreement(const std::filesystem::path& path, const std::string& what) {
  auto mapped = DatDatabase::new_(path, DatDatabase::Access::Mapped);
  auto positional = DatDatabase::new_(path, DatDatabase::Access::Positional);
  ASSERT_EQ(mapped.has_value(), positional.has_value()) << what;
  if (!mapped) {
    EXPECT_EQ(mapped.error().display(), positional.error().display()) << what;
    return;
  }
  EXPECT_EQ(mapped->header(), positional->header()) << what;
  ASSERT_EQ(mapped->files(), positional->files()) << what;
  std::map<std::uint32_t, DatResult<Bytes>> fetched;
  for (const auto& [id, entry] : mapped->files()) {
    auto a = mapped->get_file(id);
    auto b = positional->get_file(id);
    ASSERT_EQ(describe(a), describe(b)) << what << " id " << id;
    if (a) {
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
  const int rounds = 1 + static_cast<int>(pick(rng, 4));
  for (int i = 0; i < rounds; ++i) {
    switch (pick(rng, 6)) {
      case 0:  // flip a byte anywhere
        b[pick(rng, len)] ^= static_cast<std::uint8_t>(1 + pick(rng, 255));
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
  for (int family = 0; family < 12; ++family) {
    const Bytes base = build_base(dir, rng);
    check_agreement(dir / "base.dat", fmt::format("base {}", family));
    for (int i = 0; i < 25; ++i) {
      write_all(dir / "m.dat", mutate(base, rng));
      check_agreement(dir / "m.dat", fmt::format("family {} mutation {}", family, i));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(DatFuzz, RandomFilesWithAPlausibleHeader) {
  Rng rng(0xF11E);
  TempDir dir;
  for (int i = 0; i < 150; ++i) {
    Bytes b = random_content(rng, kDatHeaderOffset + pick(rng, 6000));
    const auto len = static_cast<std::uint32_t>(b.size());
    put_u32(b, kDatHeaderOffset + 4, pick(rng, 2) ? 4 + pick(rng, 64) : pick(rng, 2048));
    put_u32(b, kDatHeaderOffset + 32, pick(rng, len));
    write_all(dir / "r.dat", b);
    check_agreement(dir / "r.dat", fmt::format("random file {}", i));
    if (::testing::Test::HasFatalFailure()) return;
  }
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
