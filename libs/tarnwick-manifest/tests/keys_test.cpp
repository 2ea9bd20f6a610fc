/*
 * Tests keys.cpp's helpers. SHA-256 is checked against known digests through one reused context,
 * through sha256_hex's thread-local context, and after a move. The 16-byte prefix's hex must match
 * the start of the full key. Shard key formatting and namespace slugs are checked case by case.
 */
#include "tarnwick/manifest/keys.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::manifest {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  // A view over the string's bytes with no copy; it is valid only while the string's storage
  // lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// FIPS 180-4 example messages.
struct DigestCase {
  std::string_view message;
  std::string_view hex;
};
constexpr DigestCase digest_cases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, KnownDigestsThroughOneReusedContext) {
  Sha256 sha;
  // Twice round, so a context that kept state between digests would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : digest_cases) {
      SCOPED_TRACE(c.message);
      EXPECT_EQ(hex_lower(sha.digest(bytes_of(c.message))), c.hex);
      // sha256_hex uses its own per-thread context, so both paths must agree.
      EXPECT_EQ(sha256_hex(bytes_of(c.message)), c.hex);
    }
  }
  // The move takes over the context, and the new object must still hash correctly.
  Sha256 moved = std::move(sha);
  EXPECT_EQ(hex_lower(moved.digest(bytes_of("abc"))), digest_cases[1].hex);
}

TEST(Sha256, PrefixTextIsTheStartOfTheFullKey) {
  std::vector<std::uint8_t> data(1000);
  // i * 7 truncated to a byte gives varied data across several 64-byte SHA-256 blocks.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Sha256Digest d = Sha256{}.digest(data);
  const std::string full = sha256_hex(data);
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(full.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first 16 digest bytes give 32 hex characters, the first half of the 64-character key.
  EXPECT_EQ(hex_encode_16(std::span<const std::uint8_t, 16>(d.data(), 16)), full.substr(0, 32));
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  const std::uint8_t b[] = {0x00, 0x0F, 0xA5, 0xF0, 0xFF};
  EXPECT_EQ(hex_lower(b), "000fa5f0ff");
  // An empty span gives an empty string.
  EXPECT_EQ(hex_lower({}), "");
}

TEST(ShardKey, LabelColonAndEightUpperCaseDigits) {
  struct Case {
    std::string_view ns;
    std::uint32_t id;
    std::string_view want;
  };
  for (const Case& c : {Case{"eor/portal", 0x0600127D, "eor/portal:0x0600127D"},
                        Case{"eor/cell", 0, "eor/cell:0x00000000"},
                        Case{"x", 0xFFFFFFFF, "x:0xFFFFFFFF"},
                        Case{"n", 0xabc, "n:0x00000ABC"}})
    EXPECT_EQ(format_shard_key(c.ns, c.id), c.want);
}

TEST(NamespaceSlug, OnlySlashesChange) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : {Case{"eor/portal", "eor-portal"}, Case{"plain", "plain"},
                        Case{"a/b/c", "a-b-c"}, Case{"/x//", "-x--"},
                        Case{"Ünï/Code \\ Mixed.Case", "Ünï-Code \\ Mixed.Case"}})
    EXPECT_EQ(namespace_slug(c.in), c.want);
}

}  // namespace
}  // namespace tarnwick::manifest
