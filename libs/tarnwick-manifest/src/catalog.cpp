/*
 * Builds the namespace catalog file. new_ orders the entries by file id. encode_body lays down the
 * 16-byte header and the delta-coded entries. write_to appends the CRC-32 of that body and the
 * trailer. Both ways of producing bytes go through encode_body, so its order and flag checks apply
 * to every catalog written.
 */
#include "tarnwick/manifest/catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "catalog_format.hpp"
#include "tarnwick/common/io.hpp"
#include "tarnwick/common/record_writer.hpp"
#include "leb128.hpp"

namespace tarnwick::manifest {

namespace {

// Guards against programming errors only; a catalog made by new_ with flags 0 never hits it.
[[noreturn]] void catalog_assert_failed(const char* message) {
  // The message is flushed before abort so it is not lost in a stderr buffer.
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (auto r = common::write_all(fd, bytes); !r) return std::unexpected(r.error().display());
  return {};
}

}  // namespace

NamespaceCatalog NamespaceCatalog::new_(std::string ns, std::uint8_t flags,
                                        std::vector<CatalogEntry> entries) {
  // The projection sorts on file_id alone, so entries with equal ids keep their input order;
  // encode_body accepts them as a delta of 0.
  std::ranges::stable_sort(entries, {}, &CatalogEntry::file_id);
  return NamespaceCatalog{std::move(ns), flags, std::move(entries)};
}

std::vector<std::uint8_t> NamespaceCatalog::encode_body() const {
  common::RecordWriter header;
  // This is a size guess only: 16 digest bytes plus a few LEB128 bytes per entry usually fit in
  // 24.
  header.reserve(catalog_format::header_size + 24 * entries.size());
  header.bytes(catalog_format::magic).u8(CATALOG_VERSION).u8(flags).zeros(2);
  header.u32(static_cast<std::uint32_t>(entries.size())).u32(0);
  std::vector<std::uint8_t> out = header.take();

  // Checked only when there are entries, so an empty catalog with this flag still encodes as a
  // bare header.
  if ((flags & CATALOG_FLAG_FULL_SHA256) != 0 && !entries.empty())
    catalog_assert_failed("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");

  std::uint32_t previous = 0;
  for (const CatalogEntry& e : entries) {
    if (e.file_id < previous) catalog_assert_failed("entries must be sorted ascending by file_id");
    // Ids 0x06000000 then 0x06000003 encode as a four-byte delta followed by the one-byte delta 3.
    leb128::append(out, e.file_id - previous);
    out.insert(out.end(), e.digest_prefix.begin(), e.digest_prefix.end());
    leb128::append(out, e.size);
    previous = e.file_id;
  }
  return out;
}

std::expected<void, std::string> NamespaceCatalog::write_to(int fd) const {
  const std::vector<std::uint8_t> body = encode_body();
  // The CRC covers the body only and is written little-endian by RecordWriter.
  const std::vector<std::uint8_t> crc = common::RecordWriter().u32(catalog_format::crc32_of(body)).take();

  // On a failed write the later parts are not attempted.
  if (auto r = write_all(fd, body); !r) return r;
  if (auto r = write_all(fd, crc); !r) return r;
  return write_all(fd, catalog_format::trailer);
}

}  // namespace tarnwick::manifest
