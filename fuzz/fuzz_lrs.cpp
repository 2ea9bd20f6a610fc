// LRS decompression of arbitrary bytes, checked against a decoder written straight from the
// format's definition, within the advertised bound; and the sample-world compressor's
// output of the same bytes expands back to them.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/utils/decompress.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

// One byte at a time, no reservation, no shortcut.
Bytes reference_decompress(std::span<const std::uint8_t> in) {
  if (in.size() < 4) return Bytes(in.begin(), in.end());
  const std::uint32_t u = tarnwick::common::load_u32(in.data());
  Bytes out;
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
      for (std::size_t i = 0; i < l && out.size() < u; ++i) out.push_back(out[d < out.size() ? out.size() - d : 0]);
    } else {
      if (p >= in.size()) break;
      out.push_back(in[p++]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Bytes out = tarnwick::dat::decompress_lrs(in);
  FUZZ_CHECK(out == reference_decompress(in));
  if (size >= 4) {
    FUZZ_CHECK(out.size() <= tarnwick::dat::lrs_output_bound(in));
    FUZZ_CHECK(out.size() <= tarnwick::common::load_u32(data));
  }

  const Bytes packed = tarnwick::worldgen::lrs_compress(in);
  FUZZ_CHECK(tarnwick::dat::decompress_lrs(packed) == Bytes(in.begin(), in.end()));
  return 0;
}
