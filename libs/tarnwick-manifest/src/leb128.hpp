#pragma once

// Unsigned LEB128 as catalogs use it: 7-bit groups, least significant first, bit 7 set on
// every byte but the last, shortest form only.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::manifest::leb128 {

inline void append(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

enum class ReadFailure { Truncated, Overlong, TooLarge };

// Reads one value of at most `bits` bits from `bytes` at `pos`, advancing `pos`.
// Rejects a value that runs off the end, a non-shortest form, and one too large for `bits`.
inline std::optional<ReadFailure> read(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                       unsigned bits, std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (pos >= bytes.size()) return ReadFailure::Truncated;
    const std::uint8_t b = bytes[pos++];
    const std::uint64_t group = b & 0x7F;
    if (shift >= bits || (bits - shift < 7 && (group >> (bits - shift)) != 0))
      return ReadFailure::TooLarge;
    value |= group << shift;
    if ((b & 0x80) == 0) {
      if (b == 0 && shift != 0) return ReadFailure::Overlong;
      return std::nullopt;
    }
  }
}

}  // namespace tarnwick::manifest::leb128
