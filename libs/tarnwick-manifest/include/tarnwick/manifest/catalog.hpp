#pragma once

// A namespace catalog lists every resource of one namespace: file id, the first 16 bytes
// of the SHA-256 of its bytes, and its size. Little-endian throughout:
//
//   0   "RPNS"
//   4   version, 1
//   5   flags
//   6   2 reserved bytes, 0
//   8   entry count, u32
//   12  4 reserved bytes, 0
//   16  entries, ascending by file id, back to back:
//         id delta from the previous entry (the first from 0), unsigned LEB128, 1-5 bytes
//         digest prefix, 16 bytes
//         size, unsigned LEB128, 1-10 bytes
//   CRC-32 (zlib) of every byte from 0 to the end of the entries, u32
//   "SNPR"
//
// LEB128 here is always the shortest form. The CRC and the trailer let a client tell a
// damaged or cut-off download.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::manifest {

inline constexpr std::uint8_t CATALOG_VERSION = 1;
// Entries would carry the full 32-byte digest. Not supported by this codec.
inline constexpr std::uint8_t CATALOG_FLAG_FULL_SHA256 = 1;

struct CatalogEntry {
  std::uint32_t file_id = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> digest_prefix{};

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct NamespaceCatalog {
  std::string namespace_;  // held for the caller; not part of the file
  std::uint8_t flags = 0;
  std::vector<CatalogEntry> entries;  // ascending by file_id

  // Sorts the entries by file id, keeping the order of equal ids.
  static NamespaceCatalog new_(std::string ns, std::uint8_t flags,
                               std::vector<CatalogEntry> entries);

  // Header and entries, without CRC and trailer. Aborts with a message on a programming
  // error: entries out of order, or CATALOG_FLAG_FULL_SHA256 with entries.
  std::vector<std::uint8_t> encode_body() const;

  // Writes body, CRC and trailer to `fd`, retrying interrupted writes. The error is the
  // rendered I/O error ("No space left on device (os error 28)"); the file then holds a
  // partial catalog.
  std::expected<void, std::string> write_to(int fd) const;
};

struct DecodedCatalog {
  std::uint8_t flags = 0;
  std::vector<CatalogEntry> entries;
};

// Reads a whole catalog file, checking every structural rule above (size, magic, version,
// CRC, trailer, shortest LEB128 within range, ids not wrapping past 32 bits, entry count
// against the bytes). Reserved header bytes are ignored.
std::expected<DecodedCatalog, std::string> decode_catalog(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::manifest
