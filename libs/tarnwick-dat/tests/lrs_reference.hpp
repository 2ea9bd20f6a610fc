#pragma once

// An LRS decoder written straight from the format's definition, one byte at a time, with no
// reservation and no shortcut: what the real decoder is compared against by the unit tests
// and the fuzz target. A little-endian u32 output size, then groups of eight items led by a
// flag byte (high bit first): a clear bit is a literal byte, a set bit a two-byte reference
// (distance in the low byte and the high nibble of the second, length in its low nibble plus
// two). Decoding stops at the stated size or where the input cannot go on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat::testing {

inline std::vector<std::uint8_t> lrs_reference_decompress(std::span<const std::uint8_t> in) {
  if (in.size() < 4) return {in.begin(), in.end()};
  const std::uint32_t u = common::load_u32(in.data());
  std::vector<std::uint8_t> out;
  std::size_t p = 4;
  int used = 8;
  std::uint8_t flags = 0;
  while (p < in.size() && out.size() < u) {
    if (used == 8) {
      flags = in[p++];
      used = 0;
    }
    const bool reference = flags & (0x80 >> used++);
    if (reference) {
      if (in.size() - p < 2) break;
      const std::size_t d = in[p] + 256 * (in[p + 1] >> 4), l = (in[p + 1] & 0x0F) + 2;
      if (d == 0 || out.empty()) break;
      p += 2;
      for (std::size_t i = 0; i < l && out.size() < u; ++i) {
        const std::uint8_t b = out[d < out.size() ? out.size() - d : 0];
        out.push_back(b);
      }
    } else {
      if (p >= in.size()) break;
      out.push_back(in[p++]);
    }
  }
  return out;
}

}  // namespace tarnwick::dat::testing
