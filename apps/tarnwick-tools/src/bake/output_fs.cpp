/*
 * Thin POSIX wrappers for the bake's file output: directory creation and handles, whole-file
 * writes, write-if-changed, atomic replace by rename, symlink replace and whole-file reads.
 * Interrupted system calls are retried in the open, write and read loops. Failures become IoError
 * values built from errno. Each writer opens a file, writes all of it, then closes it, and reports
 * the write's error ahead of the close's.
 */
#include "bake/output_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestrand {
namespace {

// The default argument reads errno at the call; callers that make other calls first pass a code
// they saved.
std::unexpected<IoError> os_error(int code = errno) { return std::unexpected(IoError::from_errno(code)); }

// Retries only while a signal interrupts openat; any other failure returns -1 with errno left for
// the caller.
int open_retry(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Loops because write may take fewer bytes than asked, dropping what each pass wrote. A zero
// return is an error, so the loop cannot spin.
IoResult write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult close_checked(int fd) {
  // EINTR from close is not reported as a failure, and the descriptor is not closed again.
  if (::close(fd) != 0 && errno != EINTR) return os_error();
  return {};
}

// True when the open file holds exactly `data`.
bool same_contents(int fd, std::span<const std::uint8_t> data) {
  // The buffer is capped at 1 MiB; a larger file is compared chunk by chunk at each offset.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(data.size(), 1 << 20));
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t want = std::min(buf.size(), data.size() - off);
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // End of file before data.size() bytes, or a read error, counts as different, so the caller
    // rewrites.
    if (n <= 0) return false;
    if (std::memcmp(buf.data(), data.data() + off, static_cast<std::size_t>(n)) != 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

IoResult create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // EEXIST with a non-directory there is an error; stat follows symlinks, so a link to a
    // directory passes.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(EEXIST);
  }
  if (err != ENOENT) return os_error(err);
  // Make the parent first, then retry; a parent made meanwhile by someone else is fine.
  auto parent = path.parent_path();
  // At the root or a bare name there is no parent to make, so the ENOENT stands.
  if (parent == path || parent.empty()) return os_error(err);
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  struct stat st {};
  // Another process may have made it between the calls; a directory there counts as success.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_error(err);
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor this handle held before taking the other's, so none leaks.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DirFd, IoError> DirFd::open(const std::filesystem::path& path) {
  // O_DIRECTORY fails unless the path is a directory.
  const int fd = open_retry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error();
  DirFd d;
  d.fd_ = fd;
  return d;
}

IoResult write_file_at(const DirFd& dir, const char* name, std::span<const std::uint8_t> data) {
  const int fd = open_retry(dir.get(), name, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return os_error();
  auto written = write_all(fd, data);
  auto closed = close_checked(fd);
  // The write's error wins over the close's; the file is closed either way.
  if (!written) return written;
  return closed;
}

IoResult store_file_at(const DirFd& dir, const char* name, std::span<const std::uint8_t> data) {
  // A new name (the common case of a first bake) costs one open; only a name that exists
  // is compared.
  int fd = open_retry(dir.get(), name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    auto written = write_all(fd, data);
    auto closed = close_checked(fd);
    if (!written) return written;
    return closed;
  }
  // Any failure other than the name existing is final.
  if (errno != EEXIST) return os_error();
  struct stat st {};
  // Only a regular file of the same size, not followed through a symlink, is compared; anything
  // else falls through to a truncating rewrite.
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == data.size()) {
    fd = open_retry(dir.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      const bool same = same_contents(fd, data);
      ::close(fd);
      // Identical bytes are already there, so the file is left unwritten.
      if (same) return {};
    }
  }
  return write_file_at(dir, name, data);
}

IoResult write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary sits beside the target, so rename stays within one directory, and the pid keeps
  // two processes apart. Example: out/manifest.json from pid 42 is written as
  // out/.manifest.json.tmp-42.
  auto tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const int fd = open_retry(AT_FDCWD, tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return os_error();
  auto written = write_all(fd, data);
  auto closed = close_checked(fd);
  if (written && closed && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // Reports the first failure among write, close and rename; errno is still rename's here, as
  // nothing ran after it.
  const IoError err = !written ? written.error() : !closed ? closed.error() : IoError::from_errno(errno);
  ::unlink(tmp.c_str());
  return std::unexpected(err);
}

IoResult replace_symlink_at(const DirFd& dir, const char* name, const std::string& target) {
  if (::symlinkat(target.c_str(), dir.get(), name) == 0) return {};
  if (errno != EEXIST) return os_error();
  char buf[256];
  const ssize_t n = ::readlinkat(dir.get(), name, buf, sizeof buf);
  // An existing link whose text equals the target is kept as it is.
  if (n >= 0 && static_cast<std::size_t>(n) == target.size() &&
      std::memcmp(buf, target.data(), target.size()) == 0) {
    return {};
  }
  ::unlinkat(dir.get(), name, 0);  // a failure shows up as the symlink's own error
  // Whatever held the name was unlinked above, so the link is made again.
  if (::symlinkat(target.c_str(), dir.get(), name) != 0) return os_error();
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = open_retry(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size only presizes the buffer; reading always runs until read returns zero.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

}  // namespace kestrand
