/*
 * Reads a catalog file back into entries and checks the whole file before reading any entry:
 * length, magic, trailer, CRC, then version and flags. Memory is reserved only after the entry
 * count has been checked against the bytes available. It then walks the entries, summing the id
 * deltas. Finally the entries must end exactly where the CRC begins.
 */
#include <cstring>

#include <fmt/format.h>

#include "catalog_format.hpp"
#include "leb128.hpp"
#include "tarnwick/manifest/catalog.hpp"

namespace tarnwick::manifest {

namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t pos) {
  std::uint32_t v = 0;
  // Little-endian: the byte at pos+3 ends up most significant, so 01 00 00 00 reads as 1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[pos + static_cast<std::size_t>(i)];
  return v;
}

const char* describe(leb128::ReadFailure f) {
  switch (f) {
    case leb128::ReadFailure::Truncated: return "runs past the end of the entries";
    case leb128::ReadFailure::Overlong: return "is not in shortest form";
    case leb128::ReadFailure::TooLarge: return "is too large";
  }
  // Reached only for a value outside the three named cases.
  return "is invalid";
}

}  // namespace

std::expected<DecodedCatalog, std::string> decode_catalog(std::span<const std::uint8_t> bytes) {
  using namespace catalog_format;
  using Error = std::unexpected<std::string>;

  // 24 bytes is also the exact size of a catalog with no entries.
  if (bytes.size() < header_size + footer_size)
    return Error(fmt::format("catalog too short: {} bytes, at least {} needed", bytes.size(),
                             header_size + footer_size));
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
    return Error("not a catalog: bad magic");
  const std::size_t body_end = bytes.size() - footer_size;
  // The trailer is the last 4 bytes and the CRC is the 4 bytes before it, which is why the offset
  // is body_end + 4.
  if (std::memcmp(bytes.data() + body_end + 4, trailer.data(), trailer.size()) != 0)
    return Error("catalog trailer missing: file damaged or cut off");
  const std::uint32_t stored_crc = read_u32(bytes, body_end);
  const std::uint32_t actual_crc = crc32_of(bytes.first(body_end));
  if (stored_crc != actual_crc)
    return Error(fmt::format("catalog CRC mismatch: stored 0x{:08X}, computed 0x{:08X}",
                             stored_crc, actual_crc));
  // The version is checked after the CRC, so a damaged byte here is reported as damage rather than
  // as an unknown version.
  if (bytes[4] != CATALOG_VERSION)
    return Error(fmt::format("unsupported catalog version {}", bytes[4]));

  DecodedCatalog out;
  out.flags = bytes[5];
  const std::uint32_t count = read_u32(bytes, 8);
  const std::span<const std::uint8_t> body = bytes.first(body_end);
  const std::size_t entry_bytes = body_end - header_size;
  if (count > 0 && (out.flags & CATALOG_FLAG_FULL_SHA256) != 0)
    return Error("catalog entries with full SHA-256 digests are not supported");
  // Every entry takes at least 18 bytes, so 36 bytes of entries admit at most 2. A larger count is
  // refused before reserve can allocate for it.
  if (count > entry_bytes / min_entry_size)
    return Error(fmt::format("catalog entry count {} does not fit in {} bytes of entries", count,
                             entry_bytes));

  out.entries.reserve(count);
  std::size_t pos = header_size;
  // Held in 64 bits so that adding a delta of up to 32 bits cannot wrap before the range check
  // below.
  std::uint64_t id = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t delta = 0;
    if (auto f = leb128::read(body, pos, 32, delta))
      return Error(fmt::format("catalog entry {}: id delta {}", i, describe(*f)));
    id += delta;
    if (id > UINT32_MAX)
      return Error(fmt::format("catalog entry {}: file id passes 0xFFFFFFFF", i));
    // The 16 digest bytes must still lie inside the entries, before the CRC.
    if (body.size() - pos < 16)
      return Error(fmt::format("catalog entry {}: digest runs past the end of the entries", i));
    CatalogEntry e;
    e.file_id = static_cast<std::uint32_t>(id);
    std::memcpy(e.digest_prefix.data(), body.data() + pos, 16);
    pos += 16;
    if (auto f = leb128::read(body, pos, 64, e.size))
      return Error(fmt::format("catalog entry {}: size {}", i, describe(*f)));
    out.entries.push_back(e);
  }
  // Bytes left over after the counted entries are refused, so a count lower than the entries
  // present is caught.
  if (pos != body_end)
    return Error(fmt::format("catalog has {} bytes after its {} entries", body_end - pos, count));
  return out;
}

}  // namespace tarnwick::manifest
