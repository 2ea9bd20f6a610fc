// A fault-injection shim for the tests, loaded into the real kestrand with LD_PRELOAD. It
// stands in front of the C library's file-system calls and makes one of them fail.
//
// Only calls on the output folder count: calls on a path inside KESTRAND_FAULT_DIR (as the
// program spells it, or relative to a folder descriptor opened there) and calls on
// descriptors opened there. Reads of the input and writes to standard output or error are
// not counted and never fail.
//
//   KESTRAND_FAULT_DIR    the output folder, spelled as on the command line (required)
//   KESTRAND_FAULT_CALL   the counted call that fails, from 1; 0 or unset: none fails
//   KESTRAND_FAULT_ERRNO  the error it fails with: EIO, ENOSPC or EACCES (default EIO)
//   KESTRAND_FAULT_LOG    a file that gets one line per counted call: "N kind path"
//
// Kinds: create (open with O_CREAT), open (a file), opendir (open of a folder), read, write,
// close (of a file), rename, link (symlink or hard link), mkdir, unlink. A failed close
// still releases the descriptor, as close does on Linux; every other failed call does
// nothing. Closing a folder or a file opened read-only is not counted: it has nothing to lose.
//
// Built only with the tests; the program itself knows nothing of it.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 1 << 16;
enum Tracked : unsigned char { kNo, kFile, kFolder };
Tracked g_tracked[kMaxFd];  // descriptors opened inside the folder
char g_dir[4096];
std::size_t g_dir_len = 0;
long g_fail_at = 0;
int g_errno = EIO;
long g_count = 0;
int g_log = -1;
bool g_ready = false;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long raw_syscall(long n, long a, long b, long c, long d, long e, long f) {
  using Fn = long (*)(long, ...);
  static Fn next = real<Fn>("syscall");
  return next(n, a, b, c, d, e, f);
}

void init() {
  if (g_ready) return;
  g_ready = true;
  const char* dir = std::getenv("KESTRAND_FAULT_DIR");
  if (dir == nullptr) return;
  g_dir_len = std::strlen(dir);
  while (g_dir_len > 1 && dir[g_dir_len - 1] == '/') --g_dir_len;
  if (g_dir_len >= sizeof g_dir) g_dir_len = sizeof g_dir - 1;
  std::memcpy(g_dir, dir, g_dir_len);
  if (const char* n = std::getenv("KESTRAND_FAULT_CALL")) g_fail_at = std::strtol(n, nullptr, 10);
  if (const char* e = std::getenv("KESTRAND_FAULT_ERRNO")) {
    if (std::strcmp(e, "ENOSPC") == 0) g_errno = ENOSPC;
    if (std::strcmp(e, "EACCES") == 0) g_errno = EACCES;
  }
  if (const char* log = std::getenv("KESTRAND_FAULT_LOG")) {
    g_log = static_cast<int>(raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(log),
                                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644, 0, 0));
  }
}

Tracked tracked(int fd) {
  return fd >= 0 && fd < kMaxFd ? g_tracked[fd] : kNo;
}
bool fd_tracked(int fd) {
  return tracked(fd) != kNo;
}
void track(int fd, Tracked how) {
  if (fd >= 0 && fd < kMaxFd) g_tracked[fd] = how;
}
Tracked track_as(bool counted, long flags) {
  if (!counted) return kNo;
  // A folder or a read-only file: its close is not counted.
  return (flags & O_DIRECTORY) != 0 || (flags & O_ACCMODE) == O_RDONLY ? kFolder : kFile;
}

bool inside(int dirfd, const char* path) {
  init();
  if (g_dir_len == 0 || path == nullptr) return false;
  if (path[0] != '/' && dirfd != AT_FDCWD) return fd_tracked(dirfd);
  return std::strncmp(path, g_dir, g_dir_len) == 0 && (path[g_dir_len] == '\0' || path[g_dir_len] == '/');
}

// Counts one call; true when this is the one that must fail (errno is then set).
bool fail_now(const char* kind, const char* path) {
  ++g_count;
  if (g_log >= 0) {
    char line[4200];
    const int n =
        std::snprintf(line, sizeof line, "%ld %s %s\n", g_count, kind, path != nullptr ? path : "-");
    if (n > 0) raw_syscall(SYS_write, g_log, reinterpret_cast<long>(line), n, 0, 0, 0);
  }
  if (g_count != g_fail_at) return false;
  errno = g_errno;
  return true;
}

const char* open_kind(int flags) {
  if ((flags & O_CREAT) != 0) return "create";
  if ((flags & O_DIRECTORY) != 0) return "opendir";
  return "open";
}

int do_open(int dirfd, const char* path, int flags, mode_t mode) {
  const bool counted = inside(dirfd, path);
  if (counted && fail_now(open_kind(flags), path)) return -1;
  using Fn = int (*)(int, const char*, int, ...);
  static Fn next = real<Fn>("openat");
  const int fd = next(dirfd, path, flags, mode);
  if (fd >= 0) track(fd, track_as(counted, flags));
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? static_cast<mode_t>(va_arg(ap, int))
                                                                      : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  return do_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// openat2 has no C library wrapper: programs reach it through syscall().
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2) {
    const int dirfd = static_cast<int>(a[0]);
    const char* path = reinterpret_cast<const char*>(a[1]);
    const auto* how = reinterpret_cast<const open_how*>(a[2]);
    const bool counted = inside(dirfd, path);
    if (counted && fail_now(open_kind(static_cast<int>(how->flags)), path)) return -1;
    const long fd = raw_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (fd >= 0) track(static_cast<int>(fd), track_as(counted, static_cast<long>(how->flags)));
    return fd;
  }
  return raw_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int dup(int fd) {
  using Fn = int (*)(int);
  static Fn next = real<Fn>("dup");
  const int copy = next(fd);
  if (copy >= 0) track(copy, tracked(fd));
  return copy;
}

ssize_t read(int fd, void* buf, size_t n) {
  if (fd_tracked(fd) && fail_now("read", nullptr)) return -1;
  using Fn = ssize_t (*)(int, void*, size_t);
  static Fn next = real<Fn>("read");
  return next(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  if (fd_tracked(fd) && fail_now("read", nullptr)) return -1;
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn next = real<Fn>("pread");
  return next(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  return pread(fd, buf, n, at);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (fd_tracked(fd) && fail_now("write", nullptr)) return -1;
  using Fn = ssize_t (*)(int, const void*, size_t);
  static Fn next = real<Fn>("write");
  return next(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (fd_tracked(fd) && fail_now("write", nullptr)) return -1;
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static Fn next = real<Fn>("pwrite");
  return next(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  return pwrite(fd, buf, n, at);
}

int close(int fd) {
  const bool counted = tracked(fd) == kFile;
  track(fd, kNo);
  using Fn = int (*)(int);
  static Fn next = real<Fn>("close");
  const int rc = next(fd);
  if (counted && fail_now("close", nullptr)) return -1;
  return rc;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if ((inside(olddirfd, oldpath) || inside(newdirfd, newpath)) && fail_now("rename", newpath)) return -1;
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn next = real<Fn>("renameat");
  return next(olddirfd, oldpath, newdirfd, newpath);
}
int rename(const char* oldpath, const char* newpath) {
  return renameat(AT_FDCWD, oldpath, AT_FDCWD, newpath);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  if (inside(dirfd, path) && fail_now("link", path)) return -1;
  using Fn = int (*)(const char*, int, const char*);
  static Fn next = real<Fn>("symlinkat");
  return next(target, dirfd, path);
}
int symlink(const char* target, const char* path) {
  return symlinkat(target, AT_FDCWD, path);
}
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  if (inside(newdirfd, newpath) && fail_now("link", newpath)) return -1;
  using Fn = int (*)(int, const char*, int, const char*, int);
  static Fn next = real<Fn>("linkat");
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}
int link(const char* oldpath, const char* newpath) {
  return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (inside(dirfd, path) && fail_now("mkdir", path)) return -1;
  using Fn = int (*)(int, const char*, mode_t);
  static Fn next = real<Fn>("mkdirat");
  return next(dirfd, path, mode);
}
int mkdir(const char* path, mode_t mode) {
  return mkdirat(AT_FDCWD, path, mode);
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (inside(dirfd, path) && fail_now("unlink", path)) return -1;
  using Fn = int (*)(int, const char*, int);
  static Fn next = real<Fn>("unlinkat");
  return next(dirfd, path, flags);
}
int unlink(const char* path) {
  return unlinkat(AT_FDCWD, path, 0);
}
int rmdir(const char* path) {
  return unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

}  // extern "C"
