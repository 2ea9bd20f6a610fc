#include "tarnwick/dat/utils/decompress.hpp"

#include <algorithm>
#include <cstring>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

namespace {
constexpr std::size_t kPrefix = 4;
constexpr std::uint64_t kMaxCopy = 17;
}  // namespace

std::uint64_t lrs_output_bound(std::span<const std::uint8_t> input) {
  if (input.size() < kPrefix) return input.size();
  const std::uint64_t declared = common::load_u32(input.data());
  // A literal turns one token byte into one output byte, a back-reference two into at
  // most 17; flag bytes produce nothing.
  const std::uint64_t token_bytes = input.size() - kPrefix;
  return std::min(declared, kMaxCopy * ((token_bytes + 1) / 2));
}

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> input) {
  const std::size_t n = input.size();
  if (n < kPrefix) return {input.begin(), input.end()};
  // The bound is a true limit on what the stream can produce, so a damaged size prefix
  // costs no memory and a sound stream is written into its final buffer.
  const std::size_t cap = static_cast<std::size_t>(lrs_output_bound(input));
  if (cap == 0) return {};

  std::vector<std::uint8_t> out(cap);
  std::uint8_t* o = out.data();
  const std::uint8_t* in = input.data();
  std::size_t len = 0;
  std::size_t p = kPrefix;
  unsigned flags = 0;
  int bits_left = 0;
  while (p < n && len < cap) {
    if (bits_left == 0) {
      flags = in[p++];
      bits_left = 8;
      if (flags == 0 && n - p >= 8 && cap - len >= 8) {
        // Eight literals in a row, common in data that does not compress.
        std::memcpy(o + len, in + p, 8);
        p += 8;
        len += 8;
        bits_left = 0;
        continue;
      }
    }
    const bool reference = (flags & 0x80) != 0;
    flags <<= 1;
    --bits_left;
    if (reference) {
      if (n - p < 2) break;
      const std::size_t distance = in[p] | ((std::size_t{in[p + 1]} >> 4) << 8);
      if (distance == 0) break;  // end mark
      if (len == 0) break;       // nothing to copy from yet
      const std::size_t length = std::min<std::size_t>((in[p + 1] & 0x0F) + 2, cap - len);
      p += 2;
      if (distance < len) {
        // Forward, byte by byte: an overlapping copy repeats the bytes it has just written.
        const std::uint8_t* from = o + (len - distance);
        if (distance >= length) {
          std::memcpy(o + len, from, length);  // no overlap
        } else {
          for (std::size_t i = 0; i < length; ++i) o[len + i] = from[i];
        }
        len += length;
      } else {
        // Reaching before the start: byte 0 until the output has grown past the distance.
        for (std::size_t i = 0; i < length; ++i, ++len) o[len] = o[distance < len ? len - distance : 0];
      }
    } else {
      if (p >= n) break;
      o[len++] = in[p++];
    }
  }
  out.resize(len);
  return out;
}

}  // namespace tarnwick::dat
