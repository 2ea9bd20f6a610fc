#include "tarnwick/tree/archive_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "tarnwick/common/io_error.hpp"

namespace tarnwick::tree {

std::expected<dat::RpkReader, std::string> open_archive_bytes(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(common::os_error_text(errno));
  dat::File file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? common::os_error_text(errno) : common::IoError::write_zero().display());
    done += static_cast<std::size_t>(n);
  }
  auto reader = dat::RpkReader::from_source(std::move(file));
  if (!reader) return std::unexpected(reader.error().display());
  return std::move(*reader);
}

}  // namespace tarnwick::tree
