/*
 * Moves whole buffers to and from a descriptor through transfer_all, which calls the step with the
 * bytes done so far until the size is reached. A write that moves nothing ends in write_zero, and
 * a read that moves nothing ends in unexpected_eof.
 */
#include "tarnwick/common/io.hpp"

#include <unistd.h>

#include <cstdint>

namespace tarnwick::common {

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
  return transfer_all(data.size(), &IoError::write_zero,
                      [&](std::size_t done) { return ::write(fd, data.data() + done, data.size() - done); });
}

std::expected<void, IoError> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  return transfer_all(data.size(), &IoError::write_zero, [&](std::size_t done) {
    // pwrite leaves the file offset alone, so each step writes at the offset plus the bytes done.
    return ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
  });
}

std::expected<void, IoError> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  // A step that returns 0 makes transfer_all report unexpected_eof, so a short file and an
  // out-of-range offset fail alike.
  return transfer_all(buf.size(), &IoError::unexpected_eof, [&](std::size_t done) -> ssize_t {
    // An offset no off_t can hold lies past the end of any file.
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
  });
}

}  // namespace tarnwick::common
