// LRS decompression of arbitrary bytes, checked against a decoder written straight from the
// format's definition, within the advertised bound; and the sample-world compressor's
// output of the same bytes expands back to them.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "lrs_reference.hpp"
#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/utils/decompress.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"

using Bytes = std::vector<std::uint8_t>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Bytes out = tarnwick::dat::decompress_lrs(in);
  FUZZ_CHECK(out == tarnwick::dat::testing::lrs_reference_decompress(in));
  if (size >= 4) {
    FUZZ_CHECK(out.size() <= tarnwick::dat::lrs_output_bound(in));
    FUZZ_CHECK(out.size() <= tarnwick::common::load_u32(data));
  }

  const Bytes packed = tarnwick::worldgen::lrs_compress(in);
  FUZZ_CHECK(tarnwick::dat::decompress_lrs(packed) == Bytes(in.begin(), in.end()));
  return 0;
}
