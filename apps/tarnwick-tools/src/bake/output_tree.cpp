/*
 * Implements the output tree's operations with descriptors on Linux. A relative path is split into
 * single names, and each name is copied into a stack buffer and opened with O_NOFOLLOW. Where the
 * kernel passes a one-time probe, a path of several names instead goes whole to openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. A file written in full goes through begin_at, which
 * creates ".name.tmp-pid" with O_EXCL, and then commit, which closes that file and renames it over
 * the name. Folders in the way are only removed with unlinkat(AT_REMOVEDIR), so a folder that
 * holds entries comes back as a TreeError that carries its path.
 */
#include "bake/output_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/try.hpp"

namespace kestrand {
using tarnwick::common::Fd;
using tarnwick::common::openat_retry;
using tarnwick::common::pread_exact;
using tarnwick::common::write_all;
namespace {

// The default argument reads errno when the call is made. Callers that make another system call in
// between save the code first and pass it in.
std::unexpected<TreeError> tree_error(int code = errno) {
  return std::unexpected(TreeError::from_errno(code));
}

std::unexpected<TreeError> tree_error(IoError e) { return std::unexpected(TreeError{std::move(e), std::nullopt}); }

// A name of one path component, NUL-terminated on the stack: the hot paths make no
// allocation per file.
class CName {
 public:
  // Accepts only a name that fits with its NUL in NAME_MAX + 1 bytes and is not empty, ".", "..",
  // or holding '/' or NUL. With a NAME_MAX of 255, a 255-byte name fits and a 256-byte name is
  // refused. A refused name leaves buf_ unset, so callers check ok() before c_str().
  explicit CName(std::string_view name) {
    ok_ = !name.empty() && name.size() < buf_.size() && name != "." && name != ".." &&
          name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
    if (!ok_) return;
    std::memcpy(buf_.data(), name.data(), name.size());
    buf_[name.size()] = '\0';
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return buf_.data(); }

 private:
  std::array<char, NAME_MAX + 1> buf_;
  bool ok_ = false;
};

// Retries on EINTR and EAGAIN. The resolve flags make the kernel fail, rather than follow, any
// path that would leave dirfd or cross a symbolic or magic link. The result is -1 with errno set
// on failure.
int openat2_retry(int dirfd, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// Probes once per process by opening "." in the static initialiser. Only ENOSYS or EPERM count as
// the call being unavailable; any other failure still counts as support.
bool kernel_has_openat2() {
  static const bool has = [] {
    const Fd probe(openat2_retry(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return probe.is_open() || (errno != ENOSYS && errno != EPERM);
  }();
  return has;
}

// True when the open regular file holds exactly `data`.
bool same_contents(int fd, std::span<const std::uint8_t> data) {
  // A size mismatch or a non-regular file fails here without reading a byte.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != data.size()) {
    return false;
  }
  // Compares in chunks of at most 1 MiB, so a 3 MiB file takes three pread and memcmp rounds
  // through one buffer. Empty data against an empty regular file returns true without any read.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(data.size(), 1 << 20));
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t want = std::min(buf.size(), data.size() - off);
    if (!pread_exact(fd, std::span(buf).first(want), off)) return false;
    if (std::memcmp(buf.data(), data.data() + off, want) != 0) return false;
    off += want;
  }
  return true;
}

// Splits "a/b/c" into its names; refuses empty, ".", ".." and absolute paths.
bool split_rel(std::string_view rel, std::vector<std::string_view>& out) {
  // The loop runs while start <= size, so a trailing or doubled slash yields an empty name that is
  // refused. "a/b" gives "a" and then "b" (start reaches 4 > 3 and the loop stops), while "a/" and
  // "a//b" fail.
  out.clear();
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view name = rel.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    out.push_back(name);
    start = end + 1;
  }
  return true;
}

// Opens the existing folder `name` in dirfd without following a link.
int open_dir_at(int dirfd, const char* name) {
  // With O_NOFOLLOW and O_DIRECTORY, a link or non-folder at the name fails with ELOOP or ENOTDIR.
  // make_dir treats both codes as something to remove.
  return openat_retry(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the empty folder `name`; one that holds entries is refused, never emptied.
TreeResult<void> clear_folder(int dirfd, const char* name, const std::filesystem::path& shown) {
  // ENOENT counts as success. Filesystems report a folder with entries as ENOTEMPTY or EEXIST;
  // both become ENOTEMPTY with the path in foreign_folder, which lets callers tell a refused
  // folder from other errors.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno == ENOTEMPTY || errno == EEXIST) {
    return std::unexpected(TreeError{IoError::from_errno(ENOTEMPTY), shown});
  }
  return tree_error();
}

// Clears `name` for a file or link when a folder stands there.
TreeResult<void> clear_if_folder(int dirfd, const char* name, const std::filesystem::path& shown) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW means a link to a folder is not seen as a folder. It is left in place for
  // the later rename to replace.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return tree_error();
  }
  if (!S_ISDIR(st.st_mode)) return {};
  return clear_folder(dirfd, name, shown);
}

// Removes the file, link or empty folder `name`; a missing name is fine.
TreeResult<void> remove_at(int dirfd, const char* name, const std::filesystem::path& shown) {
  // Plain unlinkat refuses a folder with EISDIR on Linux, and only then is the folder removal
  // tried.
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR) return clear_folder(dirfd, name, shown);
  return tree_error();
}

}  // namespace

// Uses plain mkdir and stat, so links in the path are followed. For "/out/a/b" with only "/out"
// present, mkdir of b fails with ENOENT, "/out/a" is made recursively, and b is tried again. A
// non-folder already at the path gives EEXIST.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  if (err != ENOENT) return std::unexpected(IoError::from_errno(err));
  // Make the parent first, then retry; a parent made meanwhile by someone else is fine.
  auto parent = path.parent_path();
  // Stops the recursion when no real parent is left: "a" has an empty parent and "/" is its own
  // parent, so the ENOENT is returned instead of looping.
  if (parent == path || parent.empty()) return std::unexpected(IoError::from_errno(err));
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(IoError::from_errno(err));
}

// Setting o.dirfd_ to -1 is what keeps the moved-from destructor from unlinking the temporary,
// whatever state the moved strings are left in.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : dirfd_(std::exchange(o.dirfd_, -1)),
      fd_(std::move(o.fd_)),
      name_(std::move(o.name_)),
      tmp_(std::move(o.tmp_)),
      shown_(std::move(o.shown_)) {}

// Closes first, then unlinks. commit clears tmp_, so a committed file is never removed. dirfd_ is
// borrowed and is not closed here.
PendingFile::~PendingFile() {
  fd_.reset();
  if (dirfd_ >= 0 && !tmp_.empty()) ::unlinkat(dirfd_, tmp_.c_str(), 0);
}

// Sizes the buffer from the file's current size and reads with pread from offset 0, so the
// descriptor's write position is not moved.
std::expected<std::vector<std::uint8_t>, IoError> PendingFile::read_back() const {
  const std::uint64_t size = TRY(fd_.size());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  TRY(pread_exact(fd_.get(), out, 0));
  return out;
}

// openat2 is chosen only when Automatic is asked for and the probe succeeds; otherwise every path
// is walked name by name.
std::expected<OutputTree, IoError> OutputTree::open(const std::filesystem::path& root, Resolve resolve) {
  auto fd = Fd::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(std::move(fd).error());
  return OutputTree(TreeDir(fd->release(), root), resolve == Resolve::Automatic && kernel_has_openat2());
}

// Reverses temporary_name. For ".boot.rpk.tmp-12" the last ".tmp-" is at 9 and the digits are
// "12", so the result is substr(1, 8) = "boot.rpk". The at >= 2 check refuses ".tmp-5", whose
// target would be empty.
std::string_view OutputTree::temporary_target(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  if (name.size() < 2 || name.front() != '.') return {};
  const std::size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at < 2) return {};
  const std::string_view digits = name.substr(at + marker.size());
  if (digits.empty() || digits.size() > 10 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return name.substr(1, at - 1);
}

bool OutputTree::is_temporary_name(std::string_view name) {
  return !temporary_target(name).empty();
}

// The reserve of 16 covers the leading dot, the five-character marker and up to ten pid digits.
std::string OutputTree::temporary_name(std::string_view name) {
  std::string tmp;
  tmp.reserve(name.size() + 16);
  tmp.append(".").append(name).append(".tmp-").append(std::to_string(::getpid()));
  return tmp;
}

// The name-by-name walk moves each new descriptor into held, which closes the one before it, so
// only the last folder stays open. Intermediate folders get no path; the joined path is set only
// on the result.
TreeResult<TreeDir> OutputTree::open_dir(const TreeDir& base, std::string_view rel) const {
  std::vector<std::string_view> names;
  if (!split_rel(rel, names)) return tree_error(EINVAL);
  const std::filesystem::path shown = base.path() / std::filesystem::path(rel);
  // openat2 is used only for several names. A single name gets the same strictness from the one
  // O_NOFOLLOW open.
  if (use_openat2_ && names.size() > 1) {
    const std::string path(rel);
    const int fd = openat2_retry(base.fd(), path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tree_error();
    return TreeDir(fd, shown);
  }
  int at = base.fd();
  TreeDir held;
  for (const auto name : names) {
    const CName c(name);
    if (!c.ok()) return tree_error(ENAMETOOLONG);
    const int fd = open_dir_at(at, c.c_str());
    if (fd < 0) return tree_error();
    held = TreeDir(fd, {});
    at = fd;
  }
  held.path_ = shown;
  return held;
}

// Each name is opened. On ENOENT it is created, and an EEXIST from someone creating it first is
// accepted, since the next round opens it. On ENOTDIR or ELOOP the object is unlinked. For "a/b"
// with a file at "a": round 0 unlinks it, round 1 creates the folder, round 2 opens it. If all
// four rounds fail, ENOTDIR is returned.
TreeResult<TreeDir> OutputTree::make_dir(const TreeDir& base, std::string_view rel) const {
  std::vector<std::string_view> names;
  if (!split_rel(rel, names)) return tree_error(EINVAL);
  int at = base.fd();
  TreeDir held;
  std::filesystem::path shown = base.path();
  for (const auto name : names) {
    const CName c(name);
    if (!c.ok()) return tree_error(ENAMETOOLONG);
    shown /= std::string(name);
    int fd = -1;
    // Bounded: each round either opens, creates or removes one thing in the way; only a
    // tree changed by someone else at the same moment needs a second round.
    for (int round = 0; round < 4 && fd < 0; ++round) {
      fd = open_dir_at(at, c.c_str());
      if (fd >= 0) break;
      const int err = errno;
      if (err == ENOENT) {
        if (::mkdirat(at, c.c_str(), 0777) != 0 && errno != EEXIST) return tree_error();
      } else if (err == ENOTDIR || err == ELOOP) {
        // A link, file, device, pipe or socket where the folder belongs.
        if (::unlinkat(at, c.c_str(), 0) != 0 && errno != ENOENT) return tree_error();
      } else {
        return tree_error(err);
      }
    }
    if (fd < 0) return tree_error(ENOTDIR);
    held = TreeDir(fd, {});
    at = fd;
  }
  held.path_ = std::move(shown);
  return held;
}

// "x" returns base's descriptor and "x" with nothing opened. "a/b/c" opens "a/b" into scratch and
// returns "c", so the descriptor stays valid only while the caller's scratch lives. "a/" yields an
// empty name, which the callers' CName check refuses.
TreeResult<std::pair<int, std::string_view>> OutputTree::parent_of(const TreeDir& base, std::string_view rel,
                                                                   TreeDir& scratch) const {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::pair{base.fd(), rel};
  auto dir = open_dir(base, rel.substr(0, slash));
  if (!dir) return std::unexpected(std::move(dir).error());
  scratch = std::move(*dir);
  return std::pair{scratch.fd(), rel.substr(slash + 1)};
}

TreeResult<PendingFile> OutputTree::begin_at(int dirfd, std::string_view name,
                                             const std::filesystem::path& shown) const {
  const CName c(name);
  // An empty or malformed name gives EINVAL, and only a name longer than NAME_MAX gives
  // ENAMETOOLONG. The temporary is at least seven characters longer, so a name near NAME_MAX can
  // pass here and fail at the next check.
  if (!c.ok()) return tree_error(name.empty() || name.size() <= NAME_MAX ? EINVAL : ENAMETOOLONG);
  // Clearing the folder before the temporary exists means a folder that holds entries fails the
  // call before any bytes are written.
  TRY(clear_if_folder(dirfd, c.c_str(), shown));
  std::string tmp = temporary_name(name);
  const CName t(tmp);
  if (!t.ok()) return tree_error(ENAMETOOLONG);
  // Creates exclusively. On EEXIST, whatever holds the temporary name is removed and creation is
  // tried again, for three attempts in total before EEXIST is returned.
  for (int round = 0; round < 3; ++round) {
    auto fd = Fd::open_at(dirfd, t.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd) return PendingFile(dirfd, std::move(*fd), std::string(name), std::move(tmp), shown);
    if (fd.error().os_code != EEXIST) return tree_error(std::move(fd).error());
    // A leftover of an earlier run with the same process id, or something planted there.
    TRY(remove_at(dirfd, t.c_str(), shown.parent_path() / tmp));
  }
  return tree_error(EEXIST);
}

TreeResult<PendingFile> OutputTree::begin_file(const TreeDir& dir, std::string_view name) const {
  return begin_at(dir.fd(), name, dir.path() / std::string(name));
}

// Taking the file by value means any early return destroys it, which unlinks the temporary and
// leaves the old name untouched. Closing before the rename reports close errors while the old file
// is still in place.
TreeResult<void> OutputTree::commit(PendingFile file) const {
  if (!file.fd_.is_open() || file.dirfd_ < 0) return tree_error(EBADF);
  if (auto closed = file.fd_.close(); !closed) return tree_error(std::move(closed).error());
  if (::renameat(file.dirfd_, file.tmp_.c_str(), file.dirfd_, file.name_.c_str()) != 0) {
    const int err = errno;
    // renameat replaces a file or link at the name in one step. Only a folder there produces these
    // codes; it is removed if empty and the rename is tried once more.
    if (err != EISDIR && err != ENOTEMPTY && err != EEXIST) return tree_error(err);
    // A folder appeared at the name since begin_file looked.
    TRY(clear_folder(file.dirfd_, file.name_.c_str(), file.shown_));
    if (::renameat(file.dirfd_, file.tmp_.c_str(), file.dirfd_, file.name_.c_str()) != 0) return tree_error();
  }
  file.tmp_.clear();  // in place: nothing to remove
  return {};
}

TreeResult<void> OutputTree::replace_at(int dirfd, std::string_view name, const std::filesystem::path& shown,
                                        std::span<const std::uint8_t> data) const {
  // If the write fails, returning destroys the pending file and its temporary, so the old content
  // stays whole.
  PendingFile file = TRY(begin_at(dirfd, name, shown));
  if (auto r = write_all(file.fd(), data); !r) return tree_error(std::move(r).error());
  return commit(std::move(file));
}

TreeResult<void> OutputTree::replace_file(const TreeDir& base, std::string_view rel,
                                          std::span<const std::uint8_t> data) const {
  TreeDir scratch;
  const auto [dirfd, name] = TRY(parent_of(base, rel, scratch));
  return replace_at(dirfd, name, base.path() / std::filesystem::path(rel), data);
}

TreeResult<void> OutputTree::store_file(const TreeDir& base, std::string_view rel,
                                        std::span<const std::uint8_t> data) const {
  TreeDir scratch;
  const auto [dirfd, name] = TRY(parent_of(base, rel, scratch));
  const CName c(name);
  if (!c.ok()) return tree_error(EINVAL);
  // A new name (the common case of a first bake) costs one open; only a name that exists
  // is compared, and replaced whole when it differs.
  if (Fd fd(openat_retry(dirfd, c.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
      fd.is_open()) {
    // The close always runs, but a write error is reported ahead of a close error.
    auto written = write_all(fd.get(), data);
    auto closed = fd.close();
    if (!written) return tree_error(std::move(written).error());
    if (!closed) return tree_error(std::move(closed).error());
    return {};
  }
  // Any failure other than EEXIST is returned. An existing name is read back, and a link (refused
  // by O_NOFOLLOW), a folder or other non-regular file, or differing bytes all fall through to a
  // full replacement.
  if (errno != EEXIST) return tree_error();
  // O_NONBLOCK: a pipe planted at the name must not stall the bake.
  if (const Fd fd(openat_retry(dirfd, c.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      fd.is_open() && same_contents(fd.get(), data)) {
    return {};
  }
  return replace_at(dirfd, name, base.path() / std::filesystem::path(rel), data);
}

TreeResult<void> OutputTree::make_link(const TreeDir& base, std::string_view rel,
                                       const std::string& target) const {
  TreeDir scratch;
  const auto [dirfd, name] = TRY(parent_of(base, rel, scratch));
  const CName c(name);
  if (!c.ok()) return tree_error(EINVAL);
  // EEXIST sends the call to the readlinkat comparison. A readlinkat failure means the name holds
  // something other than a link.
  if (::symlinkat(target.c_str(), dirfd, c.c_str()) == 0) return {};
  if (errno != EEXIST) return tree_error();

  std::array<char, 4096> buf;
  const ssize_t n = ::readlinkat(dirfd, c.c_str(), buf.data(), buf.size());
  if (n >= 0 && static_cast<std::size_t>(n) == target.size() &&
      std::memcmp(buf.data(), target.data(), target.size()) == 0) {
    return {};
  }
  if (n < 0) {
    // Not a link: a folder cannot be renamed over, so it is cleared first.
    TRY(clear_if_folder(dirfd, c.c_str(), base.path() / std::filesystem::path(rel)));
    // After an empty folder is removed, the plain symlinkat can succeed. A file still there gives
    // EEXIST and goes through the rename below.
    if (::symlinkat(target.c_str(), dirfd, c.c_str()) == 0) return {};
    if (errno != EEXIST) return tree_error();
  }
  // A link to elsewhere or a file: the new link takes its name in one rename.
  const std::string tmp = temporary_name(name);
  const CName t(tmp);
  if (!t.ok()) return tree_error(ENAMETOOLONG);
  // Tries up to three times, removing a leftover holding the temporary name between tries.
  for (int round = 0;; ++round) {
    if (::symlinkat(target.c_str(), dirfd, t.c_str()) == 0) break;
    if (errno != EEXIST || round == 2) return tree_error();
    TRY(remove_at(dirfd, t.c_str(), base.path() / std::filesystem::path(rel).parent_path() / tmp));
  }
  if (::renameat(dirfd, t.c_str(), dirfd, c.c_str()) != 0) {
    // The rename's errno is saved before unlinkat, which removes the temporary link, can change
    // it.
    const int err = errno;
    ::unlinkat(dirfd, t.c_str(), 0);
    return tree_error(err);
  }
  return {};
}

TreeResult<void> OutputTree::remove(const TreeDir& base, std::string_view rel) const {
  TreeDir scratch;
  const auto [dirfd, name] = TRY(parent_of(base, rel, scratch));
  const CName c(name);
  if (!c.ok()) return tree_error(EINVAL);
  return remove_at(dirfd, c.c_str(), base.path() / std::filesystem::path(rel));
}

// The descriptor is duplicated because closedir closes its own, and dir's must stay open. The
// duplicate shares dir's file offset, so rewinddir is needed to start at the first entry. errno is
// zeroed because readdir returns null both at the end and on error. The names are sorted to give a
// fixed order.
TreeResult<std::vector<std::string>> OutputTree::list_leftovers(const TreeDir& dir) const {
  Fd fd(::dup(dir.fd()));
  if (!fd.is_open()) return tree_error();
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return tree_error();
  fd.release();  // the stream owns it now
  ::rewinddir(d);
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (is_temporary_name(e->d_name)) out.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return tree_error(err);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrand
