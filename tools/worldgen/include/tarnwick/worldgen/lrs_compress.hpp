#pragma once

// The compressor for compressed DAT entries. Output: the input length as a 4-byte
// little-endian prefix, then a token stream in which a flag byte announces up to eight
// tokens, most significant bit first: a 0 bit is a literal byte, a 1 bit a back-reference
// of two bytes b0, b1 with distance b0 + 256 * (b1 >> 4) (1..4095) and length
// (b1 & 0x0F) + 2 (2..17).

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::worldgen {

// Greedy matching over a hash chain. The input must be shorter than 4 GiB.
std::vector<std::uint8_t> lrs_compress(std::span<const std::uint8_t> data);

}  // namespace tarnwick::worldgen
