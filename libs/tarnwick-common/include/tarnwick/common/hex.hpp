#pragma once

// Hexadecimal digits as the tree's names spell them: one case only, chosen by the caller
// (ids are upper-case, digests lower-case), so that a name in the other case is refused
// instead of read as the same value.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick::common {

enum class HexCase { lower, upper };

// The value of one digit of the given case, or -1.
constexpr int hex_digit(char c, HexCase letters) {
  if (c >= '0' && c <= '9') return c - '0';
  const char a = letters == HexCase::lower ? 'a' : 'A';
  if (c >= a && c <= a + 5) return c - a + 10;
  return -1;
}

// One to eight digits of the given case as a number, high digit first.
std::optional<std::uint32_t> parse_hex_u32(std::string_view digits, HexCase letters);

// Exactly 2 * out.size() digits of the given case into bytes, high nibble first. False,
// with `out` undefined, for any other length or character.
bool parse_hex_bytes(std::string_view hex, HexCase letters, std::span<std::uint8_t> out);

}  // namespace tarnwick::common
