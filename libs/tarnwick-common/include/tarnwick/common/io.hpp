#pragma once

// Whole transfers between a descriptor and a buffer, with one policy for every caller: an
// interrupted call (EINTR) is retried, a short transfer goes on from where it stopped, and
// a call that moves nothing ends the transfer with an error instead of spinning —
// "failed to write whole buffer" for a write, "failed to fill whole buffer" for a read
// (the file ends first). An empty buffer succeeds without a system call.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tarnwick/common/fd.hpp"
#include "tarnwick/common/io_error.hpp"

namespace tarnwick::common {

// Writes all of `data` at the descriptor's file position.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data);
// Writes all of `data` at `offset`, leaving the file position alone.
std::expected<void, IoError> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);
// Fills the whole buffer from `offset`, leaving the file position alone.
std::expected<void, IoError> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// The loop behind the three, open to any transfer: `step(done)` moves the bytes from
// `done` on and returns what read(2) or write(2) would; `nothing_moved` is the error for a
// step that returns 0.
template <class Step>
std::expected<void, IoError> transfer_all(std::size_t size, IoError (*nothing_moved)(), Step&& step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(nothing_moved());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tarnwick::common
