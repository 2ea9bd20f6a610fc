/*
 * Tests decode_catalog against hand-built and writer-built catalogs. A table of malformed files
 * checks the exact error each one produces. Other tests check that unknown flag bits and reserved
 * bytes are tolerated, and two randomized runs mutate catalogs or fill them with noise. Files are
 * assembled as a 16-byte header followed by entries of an LEB128 id delta, a 16-byte digest prefix
 * and an LEB128 size. test::seal then appends the CRC-32 and the 'SNPR' trailer.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_test_util.hpp"
#include "tarnwick/manifest/catalog.hpp"

namespace tarnwick::manifest {
namespace {

using test::Bytes;
using test::seal;

// Layout: magic 'RPNS', version, flags, two reserved bytes, the little-endian 32-bit entry count,
// and four reserved bytes; count 2 puts 02 00 00 00 at bytes 8 to 11.
Bytes header(std::uint32_t count, std::uint8_t version = 1, std::uint8_t flags = 0) {
  return {'R', 'P', 'N', 'S', version, flags, 0, 0,
          static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24),
          0, 0, 0, 0};
}

// One entry with the given raw delta and size bytes.
Bytes with_entry(Bytes b, Bytes delta, Bytes size) {
  // Delta and size go in as raw bytes, not encoded, so that overlong, oversized and truncated
  // forms can be built.
  b.insert(b.end(), delta.begin(), delta.end());
  const auto d = test::digest_of(0x40);
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), size.begin(), size.end());
  return b;
}

Bytes valid_file() {
  // Two entries, ids 3 and 9 (deltas 3 and 6); size 300 takes two LEB128 bytes. The body is
  // returned unsealed.
  return NamespaceCatalog::new_("n", 0, {{3, 300, test::digest_of(1)}, {9, 0, test::digest_of(2)}})
      .encode_body();
}

TEST(DecodeCatalog, Refusals) {
  const Bytes good = seal(valid_file());
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  // An empty error stands for a CRC mismatch, whose message has a fixed start followed by CRC
  // values. One entry takes 1 + 16 + 1 = 18 bytes, hence "2 does not fit in 18". In FF FF FF FF 1F
  // the fifth group starts at bit 28, so 0x1F reaches bit 32. In the six-byte delta, the sixth
  // byte would start at bit 35. For size, the tenth byte starts at bit 63, so 0x02 means bit 64.
  // An id of 0xFFFFFFFF plus a delta of 1 wraps. The size bytes {1, 0} leave one stray byte.
  const Case cases[] = {
      {"shorter than header and footer", Bytes(good.begin(), good.begin() + 23),
       "catalog too short: 23 bytes, at least 24 needed"},
      {"bad magic", changed(0, 'X'), "not a catalog: bad magic"},
      {"bad trailer", changed(good.size() - 1, 'X'),
       "catalog trailer missing: file damaged or cut off"},
      {"cut off", Bytes(good.begin(), good.end() - 1),
       "catalog trailer missing: file damaged or cut off"},
      {"damaged entry", changed(20, good[20] ^ 1), ""},
      {"damaged stored CRC", changed(good.size() - 8, good[good.size() - 8] ^ 1), ""},
      {"version 2", seal(header(0, 2)), "unsupported catalog version 2"},
      {"full digests", seal(with_entry(header(1, 1, CATALOG_FLAG_FULL_SHA256), {1}, {1})),
       "catalog entries with full SHA-256 digests are not supported"},
      {"count beyond the bytes", seal(with_entry(header(2), {1}, {1})),
       "catalog entry count 2 does not fit in 18 bytes of entries"},
      {"huge count", seal(header(0xFFFFFFFF)),
       "catalog entry count 4294967295 does not fit in 0 bytes of entries"},
      {"overlong delta", seal(with_entry(header(1), {0x81, 0x00}, {1})),
       "catalog entry 0: id delta is not in shortest form"},
      {"delta past 32 bits", seal(with_entry(header(1), {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, {1})),
       "catalog entry 0: id delta is too large"},
      {"six-byte delta", seal(with_entry(header(1), {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, {})),
       "catalog entry 0: id delta is too large"},
      {"overlong size", seal(with_entry(header(1), {1}, {0x80, 0x80, 0x00})),
       "catalog entry 0: size is not in shortest form"},
      {"size past 64 bits",
       seal(with_entry(header(1), {1}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
       "catalog entry 0: size is too large"},
      {"size runs off the end", seal(with_entry(header(1), {1}, {0x80})),
       "catalog entry 0: size runs past the end of the entries"},
      {"ids wrap past 32 bits",
       seal(with_entry(with_entry(header(2), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {1}), {1}, {1})),
       "catalog entry 1: file id passes 0xFFFFFFFF"},
      {"bytes after the entries", seal(with_entry(header(1), {1}, {1, 0})),
       "catalog has 1 bytes after its 1 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_catalog(c.file);
    ASSERT_FALSE(r.has_value());
    // Only the fixed start of the CRC message is compared.
    if (c.error.empty())
      EXPECT_TRUE(r.error().starts_with("catalog CRC mismatch: stored 0x")) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DecodeCatalog, AcceptsWhatTheWriterMayProduce) {
  // Unknown flag bits and reserved bytes do not stop a reader; the flag comes back.
  Bytes body = header(0, 1, 0x86);
  // Bytes 6 and 15 are reserved; 0x86 sets flag bits no reader knows.
  body[6] = 0xAA;
  body[15] = 0x55;
  const auto empty = decode_catalog(seal(body));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->flags, 0x86);
  EXPECT_TRUE(empty->entries.empty());

  // The full-digest flag is refused only when there are entries to read, unlike the "full digests"
  // case above.
  const auto full_flag_no_entries = decode_catalog(seal(header(0, 1, CATALOG_FLAG_FULL_SHA256)));
  ASSERT_TRUE(full_flag_no_entries.has_value());
  EXPECT_EQ(full_flag_no_entries->flags, CATALOG_FLAG_FULL_SHA256);
}

// Random damage, resealed with a matching CRC so the structural checks are reached. Whatever
// decodes must be the one canonical form: re-encoding gives the same body.
TEST(DecodeCatalog, FuzzMutatedCatalogs) {
  // A fixed seed keeps every run's mutations the same.
  std::mt19937_64 rng(0x5EED);
  std::vector<CatalogEntry> entries(40);
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i] = {static_cast<std::uint32_t>(i * i * 4099), (rng() >> (rng() % 64)),
                  test::digest_of(static_cast<std::uint8_t>(i))};
  const Bytes base = NamespaceCatalog::new_("n", 0, entries).encode_body();

  int decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes body = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:  // flip bits anywhere, the header included
          if (!body.empty()) body[rng() % body.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // cut
          body.resize(rng() % (body.size() + 1));
          break;
        case 2:  // insert a byte
          body.insert(body.begin() + static_cast<std::ptrdiff_t>(rng() % (body.size() + 1)),
                      static_cast<std::uint8_t>(rng()));
          break;
        case 3:  // erase a byte
          if (!body.empty()) body.erase(body.begin() + static_cast<std::ptrdiff_t>(rng() % body.size()));
          break;
      }
    }
    // About one file in eight keeps its stale CRC, which exercises the CRC refusal too.
    const Bytes file = (rng() % 8 == 0) ? body : seal(body);
    const auto r = decode_catalog(file);
    if (!r) continue;
    ++decoded;
    // Anything accepted must at least hold the 16-byte header plus the 8-byte CRC and trailer.
    ASSERT_GE(file.size(), 24u);
    // Re-encoding writes zeros into reserved bytes and cannot encode full digests, so byte
    // equality is demanded only for files that had neither.
    const bool reserved_clear = file[6] == 0 && file[7] == 0 && file[12] == 0 && file[13] == 0 &&
                                file[14] == 0 && file[15] == 0;
    if (reserved_clear && (r->flags & CATALOG_FLAG_FULL_SHA256) == 0) {
      ASSERT_EQ(seal(NamespaceCatalog{"n", r->flags, r->entries}.encode_body()), file);
    }
  }
  // Fails if mutations rejected every file, which would leave the round-trip check unexercised.
  EXPECT_GT(decoded, 0);
}

TEST(DecodeCatalog, RandomBytesNeverCrash) {
  std::mt19937_64 rng(99);
  for (int iter = 0; iter < 5000; ++iter) {
    // A valid header with a small count followed by random entry bytes; the result is discarded,
    // so only the absence of a crash is tested.
    Bytes body = header(static_cast<std::uint32_t>(rng() % 8));
    body.resize(16 + rng() % 64);
    for (std::size_t i = 16; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(rng());
    (void)decode_catalog(seal(body));
  }
}

}  // namespace
}  // namespace tarnwick::manifest
