// The small text readers: UTF-8 sequences and one-case hexadecimal.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tarnwick/common/hex.hpp"
#include "tarnwick/common/utf8.hpp"

namespace tarnwick::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case gives its bytes, the code point when valid, and the length of either the sequence or
// the fault.
TEST(Utf8, DecodesOneSequenceOrMeasuresTheBadOne) {
  struct Case {
    Bytes bytes;
    char32_t code_point;  // when valid
    std::size_t length;   // of the sequence, or of the fault
    bool valid;
    bool incomplete;
  };
  // The trailing 80 after 'A' shows that only the first sequence is decoded. C0 fails as a lead
  // byte, while the overlong E0, surrogate and too-high forms fail at their second byte, so each
  // is a one-byte fault; F0 alone is incomplete at length 1.
  const std::vector<Case> cases = {
      {{'A', 0x80}, U'A', 1, true, false},
      {{0xC3, 0xA9}, U'\u00E9', 2, true, false},
      {{0xE2, 0x82, 0xAC}, U'\u20AC', 3, true, false},
      {{0xF0, 0x9F, 0x98, 0x80}, U'\U0001F600', 4, true, false},
      {{0xF4, 0x8F, 0xBF, 0xBF}, U'\U0010FFFF', 4, true, false},
      {{0x80}, 0, 1, false, false},                    // a continuation byte alone
      {{0xC0, 0x80}, 0, 1, false, false},              // overlong
      {{0xE0, 0x9F, 0x80}, 0, 1, false, false},        // overlong
      {{0xED, 0xA0, 0x80}, 0, 1, false, false},        // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, 0, 1, false, false},  // above U+10FFFF
      {{0xF5}, 0, 1, false, false},
      {{0xE2, 0x82, 'A'}, 0, 2, false, false},  // two bytes could still have begun a sequence
      {{0xE2, 0x82}, 0, 2, false, true},        // the text ends inside a sequence
      {{0xF0}, 0, 1, false, true},
  };
  for (const auto& c : cases) {
    // Printing the bytes with each failure shows which case failed.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = decode_utf8(c.bytes);
    ASSERT_EQ(d.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(d->code_point, c.code_point);
      EXPECT_EQ(d->length, c.length);
    } else {
      EXPECT_EQ(d.error().length, c.length);
      EXPECT_EQ(d.error().incomplete, c.incomplete);
    }
  }
}

// HexCase decides which letters count as digits, so 0e000002 fails under upper.
TEST(Hex, ReadsOneCaseOnly) {
  EXPECT_EQ(parse_hex_u32("0E000002", HexCase::upper), 0x0E000002u);
  EXPECT_EQ(parse_hex_u32("FFFFFFFF", HexCase::upper), 0xFFFFFFFFu);
  EXPECT_EQ(parse_hex_u32("a9b4", HexCase::lower), 0xA9B4u);
  // Rejected in turn: empty, the wrong case, nine digits, a space, a 0x prefix and a letter past
  // F.
  for (std::string_view bad : {"", "0e000002", "123456789", "12 4", "0x12", "G"}) {
    EXPECT_EQ(parse_hex_u32(bad, HexCase::upper), std::nullopt) << bad;
  }

  std::array<std::uint8_t, 3> out{};
  ASSERT_TRUE(parse_hex_bytes("00a0ff", HexCase::lower, out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0x00, 0xA0, 0xFF}));
  // Rejected in turn: upper-case letters under lower, an odd length, an extra digit and a bad
  // digit.
  for (std::string_view bad : {"00A0FF", "00a0f", "00a0fff", "00a0fg"}) {
    EXPECT_FALSE(parse_hex_bytes(bad, HexCase::lower, out)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::common
