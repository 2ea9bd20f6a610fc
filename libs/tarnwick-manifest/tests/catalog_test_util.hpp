/*
 * Helpers shared by the catalog tests: deterministic 16-byte digest prefixes, a little-endian
 * 32-bit reader, zlib's CRC-32, and seal, which turns an unsealed body into a complete catalog
 * file.
 */
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <zlib.h>

namespace tarnwick::manifest::test {

using Bytes = std::vector<std::uint8_t>;

inline std::array<std::uint8_t, 16> digest_of(std::uint8_t seed) {
  std::array<std::uint8_t, 16> d{};
  // Seed 0x40 gives 40 41 ... 4F; sums past 0xFF wrap modulo 256.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return d;
}

inline std::uint32_t read_u32(const Bytes& b, std::size_t pos) {
  return std::uint32_t{b[pos]} | std::uint32_t{b[pos + 1]} << 8 | std::uint32_t{b[pos + 2]} << 16 |
         std::uint32_t{b[pos + 3]} << 24;
}

inline std::uint32_t crc32_of(const Bytes& b) {
  // zlib's crc32 seeded with 0 gives the plain CRC-32 of the bytes.
  return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

// A whole file around `body`: its CRC and the trailer.
inline Bytes seal(Bytes body) {
  const std::uint32_t crc = crc32_of(body);
  // CRC low byte first, then the trailer, matching what write_to produces.
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  body.insert(body.end(), {'S', 'N', 'P', 'R'});
  return body;
}

}  // namespace tarnwick::manifest::test
