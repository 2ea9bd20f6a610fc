#pragma once

// An owned file descriptor: move-only, closed exactly once. The destructor closes quietly,
// for descriptors whose close cannot lose anything (folders, files opened for reading, a
// write already abandoned); a file whose written bytes matter is closed with close(), which
// reports the failure.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "tarnwick/common/io_error.hpp"

namespace tarnwick::common {

// openat(2), retried on EINTR: the descriptor, or -1 with errno set. For callers that
// branch on errno; the rest use Fd::open_at.
int openat_retry(int dirfd, const char* name, int flags, mode_t mode = 0);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // open(2) and openat(2), retried on EINTR.
  static std::expected<Fd, IoError> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
  static std::expected<Fd, IoError> open_at(int dirfd, const char* name, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now, ignoring the result.
  void reset() noexcept;
  // Closes now and says whether the close failed. EINTR counts as closed: Linux releases
  // the descriptor either way, and closing it again could close someone else's. Closing an
  // Fd that holds nothing succeeds.
  std::expected<void, IoError> close() noexcept;

  // The file's current length from its metadata.
  std::expected<std::uint64_t, IoError> size() const;

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::common
