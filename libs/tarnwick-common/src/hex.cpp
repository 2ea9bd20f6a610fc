/*
 * Parses hexadecimal text in the one letter case HexCase picks, either into a 32-bit value or into
 * a byte span; any other character rejects the whole input.
 */
#include "tarnwick/common/hex.hpp"

namespace tarnwick::common {

std::optional<std::uint32_t> parse_hex_u32(std::string_view digits, HexCase letters) {
  // Eight digits at most, so the shift below never loses bits: FFFFFFFF gives 0xFFFFFFFF.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int d = hex_digit(c, letters);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

bool parse_hex_bytes(std::string_view hex, HexCase letters, std::span<std::uint8_t> out) {
  // Exactly two digits per output byte; bytes before a bad digit are already written when false
  // comes back.
  if (hex.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(hex[2 * i], letters), lo = hex_digit(hex[2 * i + 1], letters);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace tarnwick::common
