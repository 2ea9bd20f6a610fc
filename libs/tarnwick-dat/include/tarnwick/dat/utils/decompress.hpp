#pragma once

// Expands a compressed DAT file. The stored form is U, the expanded size (4 bytes,
// little-endian), then tokens announced by flag bytes, most significant bit first: a 0 bit
// is a literal byte, a 1 bit a back-reference b0 b1 with distance b0 + 256 * (b1 >> 4)
// and length (b1 & 0x0F) + 2. Distance 0 ends the stream. Each copied byte is taken from
// (output length - distance), or from position 0 when the distance reaches before the
// start, so overlapping copies repeat recent bytes.
//
// Damaged input never fails: decoding stops at the first token it cannot complete (or a
// back-reference with nothing to copy from) and returns what it has, never more than U
// bytes. Fewer than 4 input bytes are returned unchanged.

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::dat {

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input);

// The most bytes `input` can expand to: U, but no more than 17 bytes per 2 token bytes.
// decompress_lrs never reserves more than this.
std::uint64_t lrs_output_bound(std::span<const std::uint8_t> input);

}  // namespace tarnwick::dat
