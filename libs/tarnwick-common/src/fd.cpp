/*
 * Wraps a POSIX descriptor in Fd, which holds -1 when empty. Moving out of an Fd leaves -1 behind,
 * reset closes without reporting, and close reports failure. Opening goes through openat relative
 * to the working directory and is retried while a signal interrupts it. size reads the length
 * through fstat.
 */
#include "tarnwick/common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::common {

Fd& Fd::operator=(Fd&& other) noexcept {
  // The self check keeps a self-move from closing the descriptor it would then take back.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() noexcept {
  // Any error from close is dropped here; close() is the form that reports it.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, IoError> Fd::close() noexcept {
  if (fd_ < 0) return {};
  // The descriptor is taken out before the call, so the handle is empty even when close fails; an
  // EINTR failure counts as success.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<Fd, IoError> Fd::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

int openat_retry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::expected<Fd, IoError> Fd::open_at(int dirfd, const char* name, int flags, mode_t mode) {
  const int fd = openat_retry(dirfd, name, flags, mode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Fd(fd);
}

std::expected<std::uint64_t, IoError> Fd::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tarnwick::common
