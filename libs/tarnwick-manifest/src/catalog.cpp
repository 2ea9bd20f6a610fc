#include "tarnwick/manifest/catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "catalog_format.hpp"
#include "leb128.hpp"

namespace tarnwick::manifest {

namespace {

// Guards against programming errors only; a catalog made by new_ with flags 0 never hits it.
[[noreturn]] void catalog_assert_failed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

NamespaceCatalog NamespaceCatalog::new_(std::string ns, std::uint8_t flags,
                                        std::vector<CatalogEntry> entries) {
  std::ranges::stable_sort(entries, {}, &CatalogEntry::file_id);
  return NamespaceCatalog{std::move(ns), flags, std::move(entries)};
}

std::vector<std::uint8_t> NamespaceCatalog::encode_body() const {
  std::vector<std::uint8_t> out;
  out.reserve(catalog_format::header_size + 24 * entries.size());
  out.insert(out.end(), catalog_format::magic.begin(), catalog_format::magic.end());
  out.push_back(CATALOG_VERSION);
  out.push_back(flags);
  out.push_back(0);
  out.push_back(0);
  append_u32(out, static_cast<std::uint32_t>(entries.size()));
  append_u32(out, 0);

  if ((flags & CATALOG_FLAG_FULL_SHA256) != 0 && !entries.empty())
    catalog_assert_failed("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");

  std::uint32_t previous = 0;
  for (const CatalogEntry& e : entries) {
    if (e.file_id < previous) catalog_assert_failed("entries must be sorted ascending by file_id");
    leb128::append(out, e.file_id - previous);
    out.insert(out.end(), e.digest_prefix.begin(), e.digest_prefix.end());
    leb128::append(out, e.size);
    previous = e.file_id;
  }
  return out;
}

std::expected<void, std::string> NamespaceCatalog::write_to(int fd) const {
  const std::vector<std::uint8_t> body = encode_body();
  std::vector<std::uint8_t> crc;
  append_u32(crc, catalog_format::crc32_of(body));

  if (auto r = write_all(fd, body); !r) return r;
  if (auto r = write_all(fd, crc); !r) return r;
  return write_all(fd, catalog_format::trailer);
}

}  // namespace tarnwick::manifest
