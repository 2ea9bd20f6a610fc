// The namespace catalog decoder. A catalog that decodes is encoded again and must give the
// input back byte for byte (with its reserved header bytes, which the decoder ignores, set
// to zero and the CRC taken again); the entries come out in ascending id order.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tarnwick/manifest/catalog.hpp"

namespace mf = tarnwick::manifest;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes whole_file(const Bytes& body) {
  Bytes out = body;
  const auto crc = static_cast<std::uint32_t>(::crc32(0L, body.data(), static_cast<uInt>(body.size())));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  for (char c : {'S', 'N', 'P', 'R'}) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = mf::decode_catalog(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  for (std::size_t i = 1; i < decoded->entries.size(); ++i) {
    FUZZ_CHECK(decoded->entries[i - 1].file_id <= decoded->entries[i].file_id);
  }
  FUZZ_CHECK((decoded->flags & mf::CATALOG_FLAG_FULL_SHA256) == 0 || decoded->entries.empty());

  const auto catalog = mf::NamespaceCatalog::new_("fuzz", decoded->flags, decoded->entries);
  const Bytes encoded = whole_file(catalog.encode_body());
  FUZZ_CHECK(size >= 24 && encoded.size() == size);
  Bytes expected(data, data + size);
  std::fill_n(expected.begin() + 6, 2, 0);
  std::fill_n(expected.begin() + 12, 4, 0);
  expected = whole_file(Bytes(expected.begin(), expected.end() - 8));
  FUZZ_CHECK(encoded == expected);

  auto again = mf::decode_catalog(encoded);
  FUZZ_CHECK(again.has_value() && again->flags == decoded->flags && again->entries == decoded->entries);
  return 0;
}
