#pragma once

// Constants and the checksum shared by the catalog writer and reader.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include <zlib.h>

namespace tarnwick::manifest::catalog_format {

inline constexpr std::array<std::uint8_t, 4> magic{'R', 'P', 'N', 'S'};
inline constexpr std::array<std::uint8_t, 4> trailer{'S', 'N', 'P', 'R'};
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t footer_size = 8;  // CRC, trailer
// Shortest entry: one-byte delta, digest prefix, one-byte size.
inline constexpr std::size_t min_entry_size = 1 + 16 + 1;

// zlib's crc32 takes at most a uInt per call.
inline std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace tarnwick::manifest::catalog_format
