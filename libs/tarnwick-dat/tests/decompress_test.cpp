/*
 * Checks decompress_lrs against hand-assembled streams: a 4-byte little-endian output size U, then
 * flag bytes whose bits, read from the top, choose a literal byte (0) or a two-byte back-reference
 * (1). The case table fixes how tokens decode and where decoding stops, whether at U, at a
 * distance of 0 or at the end of input. The second test checks that the capacity reserved stays
 * within lrs_output_bound when U is too large, while a dense valid stream is still decoded in
 * full.
 */
#include "tarnwick/dat/utils/decompress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Puts U in front of the tokens, low byte first.
Bytes with_size(std::uint32_t u, const Bytes& tokens) {
  Bytes b{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
  b.insert(b.end(), tokens.begin(), tokens.end());
  return b;
}

// 296 literals (37 all-literal flag bytes), then one flag byte 0x80 and a back-reference
// with b0 = 0x00, b1 = 0x12: distance 0 + 256 * 1, length 2 + 2.
Bytes far_literals() {
  Bytes b;
  for (int i = 0; i < 296; ++i) b.push_back(static_cast<std::uint8_t>(i % 251));
  return b;
}

Bytes far_reference() {
  Bytes t;
  const Bytes lit = far_literals();
  for (std::size_t i = 0; i < lit.size(); ++i) {
    // A zero flag byte before every eighth literal marks the next eight tokens as literals; 296
    // literals need 37 of them.
    if (i % 8 == 0) t.push_back(0x00);
    t.push_back(lit[i]);
  }
  t.insert(t.end(), {0x80, 0x00, 0x12});
  return with_size(1000, t);
}

TEST(DecompressLrs, TokensAndStopRules) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes output;
  };
  Bytes far = far_literals();
  // From output position 296, a distance of 256 starts the copy at 40, and its length is 4.
  const Bytes copied(far.begin() + 40, far.begin() + 44);  // 296 - 256 = 40
  far.insert(far.end(), copied.begin(), copied.end());
  // First case traced: flag 0x20 is 0010 0000, so 'a' and 'b' are literals and the third token is
  // a back-reference with b0 = 2 and b1 = 2. That is distance 2 and length 2 + 2, which copies
  // "abab" over itself and makes "ababab", exactly U = 6.
  const Case cases[] = {
      {"literal, literal, overlapping copy, stops at U", with_size(6, {0x20, 0x61, 0x62, 0x02, 0x02}),
       text("ababab")},
      {"distance before the start repeats the first byte", with_size(4, {0x40, 0x78, 0x05, 0x01}),
       {0x78, 0x78, 0x78, 0x78}},
      {"distance before the start until the output outgrows it", with_size(10, {0x20, 'a', 'b', 0x03, 0x02}),
       text("abaaba")},
      {"distance 0 ends the stream short of U", with_size(4, {0x40, 0x78, 0x00, 0x01}), {0x78}},
      {"distance takes the high nibble of b1", far_reference(), far},
      {"flag bits run from the top; a ninth token needs a new flag byte",
       with_size(100, {0x01, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x01, 0x00, 0x00, 'z'}), text("abcdefgggz")},
      {"input ends on a flag byte", with_size(20, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}),
       text("abcdefgh")},
      {"back-reference with one byte left", with_size(10, {0x40, 'a', 0x01}), text("a")},
      {"cut at U inside a back-reference", with_size(3, {0x40, 'a', 0x01, 0x0F}), text("aaa")},
      {"back-reference before any output ends the stream", with_size(4, {0xA0, 0x01, 0x00, 'z'}), {}},
      {"U = 0", with_size(0, {0x00, 'a'}), {}},
      {"only the size", with_size(9, {}), {}},
      {"three bytes are returned as they are", {7, 8, 9}, {7, 8, 9}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(decompress_lrs(c.input), c.output) << c.name;
}

TEST(DecompressLrs, ReservesNoMoreThanTheInputCanExpandTo) {
  // U claims 4 GiB - 1 but eight token bytes can give at most 4 * 17 bytes.
  const Bytes damaged = with_size(0xFFFFFFFF, {0x60, 'a', 0x01, 0x0F, 0x00, 0x01, 0x0F, 0x01});
  EXPECT_EQ(lrs_output_bound(damaged), 68u);
  const Bytes out = decompress_lrs(damaged);
  // 0x60 gives the literal 'a', then a 17-byte copy at distance 1 (0x01, 0x0F), then a
  // back-reference of distance 0, which ends the stream at 18 bytes.
  EXPECT_EQ(out, Bytes(18, 'a'));
  EXPECT_LE(out.capacity(), 68u);

  // The densest sound stream (one literal, then only 17-byte copies) is not cut short.
  Bytes tokens{0x7F, 'x'};
  std::size_t expected = 1;
  for (int group = 0; group < 100; ++group) {
    for (int k = 0; k < 8; ++k) {
      if (group == 0 && k == 0) continue;  // the literal
      tokens.insert(tokens.end(), {0x01, 0x0F});
      expected += 17;
    }
    // After the first group (flag 0x7F: one literal and seven copies), each flag 0xFF announces
    // eight more 17-byte copies. That gives 1 + 17 * (7 + 99 * 8) = 13584 bytes.
    tokens.push_back(0xFF);
  }
  // Drops the last flag byte, which has no tokens after it.
  tokens.pop_back();
  const Bytes dense = decompress_lrs(with_size(static_cast<std::uint32_t>(expected), tokens));
  EXPECT_EQ(dense, Bytes(expected, 'x'));
}

}  // namespace
}  // namespace tarnwick::dat
