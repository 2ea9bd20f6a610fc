/*
 * Opens an in-memory archive as an RpkReader by writing the bytes into an anonymous memory file
 * and handing its descriptor to the reader. Any failure becomes the error's display text.
 */
#include "tarnwick/tree/archive_bytes.hpp"

#include <sys/mman.h>

#include <cerrno>

#include "tarnwick/common/io.hpp"

namespace tarnwick::tree {

std::expected<dat::RpkReader, std::string> open_archive_bytes(std::span<const std::uint8_t> bytes) {
  common::Fd file(::memfd_create("archive", MFD_CLOEXEC));
  if (!file.is_open()) return std::unexpected(common::os_error_text(errno));
  if (auto written = common::write_all(file.get(), bytes); !written) return std::unexpected(written.error().display());
  auto reader = dat::RpkReader::from_source(std::move(file));
  if (!reader) return std::unexpected(reader.error().display());
  return std::move(*reader);
}

}  // namespace tarnwick::tree
