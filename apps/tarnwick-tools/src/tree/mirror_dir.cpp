/*
 * Carries out MirrorDir's writes, reads and removals below a mirror folder using descriptors only.
 * open creates the root and keeps its descriptor. open_dir walks relative folders one component at
 * a time with O_NOFOLLOW and caches each descriptor in dirs_ until destruction. Every other method
 * goes through parent_of: it rejects paths is_tree_path refuses, then yields the parent's
 * descriptor and the last name. Files are written as an unnamed O_TMPFILE linked into place, or
 * else under a temporary name that rename_over moves over the target. Links get the same
 * temporary-and-rename treatment.
 */
#include "tree/mirror_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/common/io.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/tree/source.hpp"

namespace kestrand::tree_cmd {
namespace {

using tarnwick::common::Fd;
using tarnwick::common::openat_retry;
using tarnwick::common::write_all;

// ".NAME.tmp-PID", e.g. "abc" in process 4242 gives ".abc.tmp-4242". The pid keeps the temporary
// names of different runs apart.
std::string temporary_name(std::string_view name) {
  return fmt::format(".{}.tmp-{}", name, static_cast<long>(::getpid()));
}

}  // namespace

// The path is shown through debug_str and followed by the I/O cause.
std::string MirrorError::display() const { return fmt::format("{}: {}", debug_str(path), io.display()); }

// Failures here carry an empty path because they concern the root itself. create_directories
// follows links in the root path.
MirrorResult<MirrorDir> MirrorDir::open(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(MirrorError{"", IoError::from_errno(ec.value())});
  const int fd = openat_retry(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MirrorError{"", IoError::from_errno(errno)});
  return MirrorDir(root, fd);
}

// The source's fd_ is set to -1 and its dirs_ cleared, so its destructor closes nothing the new
// object now owns.
MirrorDir::MirrorDir(MirrorDir&& o) noexcept
    : root_(std::move(o.root_)), fd_(std::exchange(o.fd_, -1)), dirs_(std::move(o.dirs_)) {
  o.dirs_.clear();
}

// Closes every cached folder descriptor, then the root's. Descriptors handed out by open_dir and
// parent_of become invalid after this.
MirrorDir::~MirrorDir() {
  for (auto& [_, fd] : dirs_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

// Recursive: for "a/b/c" it first opens "a/b", which opens "a", each relative to its parent's
// descriptor. An empty dir means the root, and cached entries return at once.
MirrorResult<int> MirrorDir::open_dir(std::string_view dir, bool create) {
  if (dir.empty()) return fd_;
  if (auto it = dirs_.find(std::string(dir)); it != dirs_.end()) return it->second;
  const auto slash = dir.rfind('/');
  const std::string_view parent_path = slash == dir.npos ? std::string_view() : dir.substr(0, slash);
  const std::string name(slash == dir.npos ? dir : dir.substr(slash + 1));
  const int parent = TRY(open_dir(parent_path, create));
  const auto fail = [&](int code) { return std::unexpected(MirrorError{std::string(dir), IoError::from_errno(code)}); };

  // With O_NOFOLLOW, a link at this component fails with ELOOP instead of being followed.
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat_retry(parent, name.c_str(), flags);
  if (fd < 0 && create) {
    // ELOOP: a link; ENOTDIR: a file. Either is removed and the folder made in its place.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
      // Set so the mkdir step below runs once the link or file is gone.
      errno = ENOENT;
    }
    if (errno == ENOENT) {
      // EEXIST is tolerated; the reopen below then decides whether a real folder stands there.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
      fd = openat_retry(parent, name.c_str(), flags);
    }
  }
  // Without create, any failure, a missing folder included, is returned with its errno.
  if (fd < 0) return fail(errno);
  // Cached so later paths in the same folder reuse the descriptor instead of walking again.
  dirs_.emplace(std::string(dir), fd);
  return fd;
}

MirrorResult<std::pair<int, std::string_view>> MirrorDir::parent_of(std::string_view path, bool create) {
  // Paths come from documents of the tree pulled: nothing absolute, empty, "." or "..".
  if (!tarnwick::tree::is_tree_path(path))
    return std::unexpected(MirrorError{std::string(path), IoError{0, "not a relative path inside the tree"}});
  const auto slash = path.rfind('/');
  // A name with no slash lives directly in the root: the root descriptor and the whole path.
  if (slash == path.npos) return std::pair{fd_, path};
  const int dir = TRY(open_dir(path.substr(0, slash), create));
  return std::pair{dir, path.substr(slash + 1)};
}

// Any failure gives nothing, including a rejected path or a missing parent. AT_SYMLINK_NOFOLLOW
// makes a link at the name count as not regular.
std::optional<std::uint64_t> MirrorDir::regular_file_size(std::string_view path) {
  auto parent = parent_of(path, false);
  if (!parent) return std::nullopt;
  struct stat st {};
  const std::string name(parent->second);
  if (::fstatat(parent->first, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Opens with O_NOFOLLOW, then runs fstat on the opened descriptor, so the type and size checks
// apply to the very file read. A size above max gives nothing, and pread_exact fills the buffer
// from offset 0.
std::optional<std::vector<std::uint8_t>> MirrorDir::read_regular_file(std::string_view path, std::uint64_t max) {
  auto parent = parent_of(path, false);
  if (!parent) return std::nullopt;
  const std::string name(parent->second);
  const Fd fd(openat_retry(parent->first, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (!tarnwick::common::pread_exact(fd.get(), bytes, 0)) return std::nullopt;
  return bytes;
}

namespace {

// Renames the temporary over `name`; an empty folder standing there is removed first, a
// folder with entries refuses (ENOTEMPTY / EISDIR).
int rename_over(int dir, const std::string& tmp, const std::string& name) {
  // Only the three codes meaning a folder stands at the name lead to the removal attempt. Any
  // other failure is returned as it is.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return 0;
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return errno;
  // AT_REMOVEDIR removes only an empty folder. A folder with entries is reported as EISDIR, and
  // the temporary is left for the caller to remove.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return errno == ENOTEMPTY ? EISDIR : errno;
  return ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

MirrorResult<void> MirrorDir::write_file(std::string_view path, std::span<const std::uint8_t> data) {
  const auto [dir, last] = TRY(parent_of(path, true));
  const auto fail = [&](IoError e) { return std::unexpected(MirrorError{std::string(path), std::move(e)}); };
  const std::string name(last), tmp = temporary_name(last);

  // A name not taken yet: an unnamed file (O_TMPFILE) written and then linked in, one
  // directory operation like a plain create, and nothing left behind if the run is killed.
  // Where that is not possible (the name exists, the file system or /proc lacks it), the
  // temporary name and rename below.
  if (Fd anon(openat_retry(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)); anon.is_open()) {
    bool linked = false;
    if (write_all(anon.get(), data)) {
      const std::string proc = fmt::format("/proc/self/fd/{}", anon.get());
      linked = ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    // The close result is checked as well. A linked file whose close failed is reported as EIO,
    // while the name stays in place.
    const bool closed = anon.close().has_value();
    if (linked && closed) return {};
    if (linked) return fail(IoError::from_errno(EIO));
  }
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  auto fd = Fd::open_at(dir, tmp.c_str(), flags, 0666);
  // Only an exclusive create is used. A leftover temporary of this name is removed once and the
  // create retried.
  if (!fd && fd.error().os_code == EEXIST) {  // left by an earlier run of this pid
    ::unlinkat(dir, tmp.c_str(), 0);
    fd = Fd::open_at(dir, tmp.c_str(), flags, 0666);
  }
  if (!fd) return fail(std::move(fd).error());
  auto done = write_all(fd->get(), data);
  // A close error counts only when the write succeeded, so the first failure is the one reported.
  if (auto closed = fd->close(); done && !closed) done = std::move(closed);
  if (done) {
    if (const int code = rename_over(dir, tmp, name); code != 0) done = std::unexpected(IoError::from_errno(code));
  }
  if (done) return {};
  ::unlinkat(dir, tmp.c_str(), 0);
  return fail(std::move(done).error());
}

MirrorResult<void> MirrorDir::make_link(std::string_view path, const std::string& target) {
  const auto [dir, last] = TRY(parent_of(path, true));
  const auto fail = [&](int code) { return std::unexpected(MirrorError{std::string(path), IoError::from_errno(code)}); };
  const std::string name(last);
  // A new name costs one call: a link appears whole, so it needs no temporary.
  if (::symlinkat(target.c_str(), dir, name.c_str()) == 0) return {};
  // Any error other than the name existing ends here, with no temporary made.
  if (errno != EEXIST) return fail(errno);
  char buf[512];
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  // A link that already holds the target text is left alone, so a repeated pull does no work for
  // it. A non-link at the name makes readlinkat fail and goes on to the replacement.
  if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target) return {};
  const std::string tmp = temporary_name(last);
  // The new link is made under the temporary name and renamed over the old entry, so the name
  // always shows either the old entry or the new link.
  if (::symlinkat(target.c_str(), dir, tmp.c_str()) != 0) {
    if (errno != EEXIST) return fail(errno);
    ::unlinkat(dir, tmp.c_str(), 0);
    if (::symlinkat(target.c_str(), dir, tmp.c_str()) != 0) return fail(errno);
  }
  if (const int code = rename_over(dir, tmp, name); code != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(code);
  }
  return {};
}

// A rejected path or a missing parent folder counts as nothing to remove. unlinkat without
// AT_REMOVEDIR never removes a folder.
MirrorResult<void> MirrorDir::remove_file(std::string_view path) {
  auto parent = parent_of(path, false);
  if (!parent) return {};  // no folder, so no file
  const std::string name(parent->second);
  if (::unlinkat(parent->first, name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(MirrorError{std::string(path), IoError::from_errno(errno)});
  return {};
}

}  // namespace kestrand::tree_cmd
