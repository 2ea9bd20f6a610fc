/*
 * File owns one POSIX descriptor, with -1 meaning none. Move assignment closes the current
 * descriptor before taking the other's, and the destructor closes whatever is still held.
 * open_read opens read-only with close-on-exec and retries on EINTR. Reads are positional through
 * pread, so they do not depend on a shared file position.
 */
#include "tarnwick/dat/utils/file_ext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::dat {

// The self-check matters: without it a self-move would close the descriptor and then keep it.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File(fd);
}

std::expected<std::uint64_t, IoError> File::len_compat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> File::read_exact_at_compat(std::span<std::uint8_t> buf,
                                                        std::uint64_t offset) const {
  while (!buf.empty()) {
    // off_t is signed, so offsets above INT64_MAX cannot be passed to pread; they are reported as
    // end of file.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(IoError::unexpected_eof());
    // pread may return fewer bytes than asked, so the loop moves the buffer and offset past each
    // partial read until all of it is filled.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A zero return means the file ended before the buffer was filled.
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    buf = buf.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace tarnwick::dat
