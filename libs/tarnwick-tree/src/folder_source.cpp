/*
 * Reads a folder tree through descriptors. Each relative path is resolved one component at a time
 * from the root descriptor with openat and O_NOFOLLOW, so no symbolic link on the way or at the
 * end is ever followed. open() opens the root, and open_dir walks down to a folder, caching each
 * folder descriptor in DirCache for parent_of, read_into, stat and list to share. read_into checks
 * through the opened descriptor that the file is regular and within the requested size before
 * reading it whole. stat remembers whether the previous entry was a link so it can pick its first
 * system call.
 */
#include "tarnwick/tree/folder_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "tarnwick/common/io.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::tree {
namespace {

using tarnwick::common::Fd;
using tarnwick::common::os_error_text;

// Empty, with errno set, when the open fails.
Fd open_at(int dirfd, const char* name, int flags) { return Fd(common::openat_retry(dirfd, name, flags)); }

// Maps an errno value to a SourceError for the path. ENOENT becomes not_found, and ELOOP becomes
// not_regular, because opening a link with O_NOFOLLOW fails with ELOOP. Every other code is io,
// carrying the system's text.
SourceError os_error(std::string_view path, int code) {
  SourceErrorKind kind = SourceErrorKind::io;
  std::string message = os_error_text(code);
  if (code == ENOENT) {
    kind = SourceErrorKind::not_found;
  } else if (code == ELOOP) {
    kind = SourceErrorKind::not_regular;
    message = "is a symbolic link";
  }
  return SourceError{kind, std::string(path), std::move(message)};
}

// FIFOs, sockets and devices all fall through to EntryKind::other.
EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISLNK(mode)) return EntryKind::link;
  if (S_ISDIR(mode)) return EntryKind::directory;
  return EntryKind::other;
}

std::string_view kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::link: return "is a symbolic link";
    case EntryKind::directory: return "is a folder";
    default: return "is not a regular file";
  }
}

}  // namespace

// Open descriptors of the folders met so far, by relative path. A tree has few folders
// (the shard prefixes, one per namespace, manifest/), so each is opened once; the cache is
// emptied if a strange tree ever fills it.
struct FolderSource::DirCache {
  // Reaching this many entries drops the whole cache at the next insertion rather than evicting
  // one entry.
  static constexpr std::size_t LIMIT = 1024;
  std::unordered_map<std::string, Fd> fds;

  void clear() { fds.clear(); }
};

FolderSource::FolderSource(std::string root, Fd root_fd)
    : root_(std::move(root)), root_fd_(std::move(root_fd)), dirs_(std::make_unique<DirCache>()) {}

FolderSource::~FolderSource() = default;

// The root is opened relative to the working directory without O_NOFOLLOW, so the root itself may
// be reached through a link. Only paths below it are held to no-follow.
SourceResult<std::unique_ptr<FolderSource>> FolderSource::open(std::string root) {
  Fd fd = open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.is_open()) return std::unexpected(os_error(root, errno));
  return std::unique_ptr<FolderSource>(new FolderSource(std::move(root), std::move(fd)));
}

// Returns a raw descriptor owned by the cache, with an empty dir meaning the root. The callers
// pass either an empty string or a path already checked by is_tree_path. A miss recurses on the
// part before the last slash, so "a/b/c" opens and caches "a", then "a/b", then "a/b/c", each
// relative to its parent.
SourceResult<int> FolderSource::open_dir(std::string_view dir) {
  if (dir.empty()) return root_fd_.get();
  if (auto it = dirs_->fds.find(std::string(dir)); it != dirs_->fds.end()) return it->second.get();
  const auto slash = dir.rfind('/');
  const int parent = TRY(open_dir(slash == std::string_view::npos ? std::string_view{}
                                                                  : dir.substr(0, slash)));
  const std::string name(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
  // Because of O_NOFOLLOW, a link used as a folder fails here with ELOOP, which os_error reports
  // as not_regular.
  Fd fd = open_at(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.is_open()) {
    const int code = errno;
    // A component that exists but is a file fails with ENOTDIR and is reported as not being a
    // folder, not as an io error.
    if (code == ENOTDIR)
      return std::unexpected(SourceError{SourceErrorKind::not_regular, std::string(dir),
                                         "is not a folder"});
    return std::unexpected(os_error(dir, code));
  }
  // The parent descriptor has already been used above, so clearing here cannot invalidate it
  // mid-walk. Afterwards the new entry holds the descriptor that is returned.
  if (dirs_->fds.size() >= DirCache::LIMIT) dirs_->clear();
  const int raw = fd.get();
  dirs_->fds.emplace(std::string(dir), std::move(fd));
  return raw;
}

// Splits a checked path into the descriptor of its folder and its last component, which is a view
// into path. For example, "shards/ab/file.bin" gives open_dir("shards/ab") and "file.bin", while
// "manifest.json" gives the root descriptor and the whole name.
SourceResult<std::pair<int, std::string_view>> FolderSource::parent_of(std::string_view path) {
  if (!is_tree_path(path)) return std::unexpected(invalid_path_error(path));
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::pair{root_fd_.get(), path};
  const int fd = TRY(open_dir(path.substr(0, slash)));
  return std::pair{fd, path.substr(slash + 1)};
}

// Replaces out with the file's full contents. read and read_many both use it, so a batch can reuse
// one buffer.
SourceResult<void> FolderSource::read_into(const ReadRequest& request,
                                           std::vector<std::uint8_t>& out) {
  const auto& path = request.path;
  const auto [dirfd, name_view] = TRY(parent_of(path));
  const std::string name(name_view);
  // O_NONBLOCK: opening a FIFO planted in the tree must not wait for a writer.
  const Fd file = open_at(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file.is_open()) return std::unexpected(os_error(path, errno));
  const int fd = file.get();

  // The checks use fstat on the already-open descriptor, not the path, so they judge the same file
  // that is then read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(SourceError{SourceErrorKind::not_regular, path,
                                       std::string(kind_text(kind_of_mode(st.st_mode)))});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is checked before any allocation. For example, a 5-byte file with max_size 4 is
  // refused as too_large without being read.
  if (size > request.max_size)
    return std::unexpected(SourceError{
        SourceErrorKind::too_large, path,
        fmt::format("{} bytes, more than the {} expected", size, request.max_size)});

  out.resize(static_cast<std::size_t>(size));
  if (auto r = tarnwick::common::pread_exact(fd, out, 0); !r) {
    // A system error, or the file shrank while it was read.
    if (r.error().os_code != 0) return std::unexpected(os_error(path, r.error().os_code));
    return std::unexpected(SourceError{SourceErrorKind::io, path, r.error().display()});
  }
  return {};
}

SourceResult<std::vector<std::uint8_t>> FolderSource::read(const ReadRequest& request) {
  std::vector<std::uint8_t> out;
  TRY(read_into(request, out));
  return out;
}

// The span passed to done points into the shared buffer, which the next request resizes. A
// callback must therefore copy the bytes before it returns.
void FolderSource::read_many(std::size_t count, const RequestAt& request_at,
                             const ReadDone& done) {
  std::vector<std::uint8_t> buffer;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = read_into(request_at(i), buffer); r)
      done(i, std::span<const std::uint8_t>(buffer));
    else
      done(i, std::unexpected(std::move(r).error()));
  }
}

// A path whose folder is missing reports a default EntryStat, which the tests read as missing.
// Invalid paths and other errors are still returned as errors.
SourceResult<EntryStat> FolderSource::stat(std::string_view path) {
  auto parent = parent_of(path);
  if (!parent) {
    if (parent.error().kind == SourceErrorKind::not_found) return EntryStat{};
    return std::unexpected(std::move(parent).error());
  }
  const std::string name(parent->second);
  const int dirfd = parent->first;
  EntryStat out;
  char target[4096];
  // Batches ask about links (a namespace's convention links) or about files (shards), a
  // run of one kind at a time: trying the kind met last first costs one call per path.
  if (last_was_link_) {
    // readlinkat fails with EINVAL when the name exists but is not a link, so only that case falls
    // through to fstatat. On a link it answers in one call.
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
    if (n >= 0) {
      out.kind = EntryKind::link;
      out.link_target.assign(target, static_cast<std::size_t>(n));
      return out;
    }
    if (errno == ENOENT) return out;
    if (errno != EINVAL) return std::unexpected(os_error(path, errno));
  }
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link as itself rather than as its target.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(os_error(path, errno));
  }
  out.kind = kind_of_mode(st.st_mode);
  // A switch of kind costs two calls for its first entry: readlinkat then fstatat for a file after
  // a link, or fstatat then readlinkat for the first link.
  last_was_link_ = out.kind == EntryKind::link;
  // The size is filled only for regular files. Links and folders keep the default value.
  if (out.kind == EntryKind::file) out.size = static_cast<std::uint64_t>(st.st_size);
  if (out.kind == EntryKind::link) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
    if (n < 0) return std::unexpected(os_error(path, errno));
    out.link_target.assign(target, static_cast<std::size_t>(n));
  }
  return out;
}

// An empty dir lists the root. visit is called once per entry other than "." and "..", in readdir
// order, and returning false from it ends the listing successfully.
SourceResult<void> FolderSource::list(std::string_view dir,
                                      const std::function<bool(const DirEntry&)>& visit) {
  if (!dir.empty() && !is_tree_path(dir)) return std::unexpected(invalid_path_error(dir));
  const int dirfd = TRY(open_dir(dir));
  // readdir needs a descriptor of its own; the cached one stays open for other calls.
  Fd fd = open_at(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd.is_open()) return std::unexpected(os_error(dir, errno));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(os_error(dir, errno));
  const int listed = fd.release();  // the stream owns it now
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};

  DirEntry entry;
  while (true) {
    // errno is reset before each readdir, because a null return means either the end of the folder
    // or an error, and only errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os_error(dir, errno));
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    switch (e->d_type) {
      case DT_REG: entry.kind = EntryKind::file; break;
      case DT_LNK: entry.kind = EntryKind::link; break;
      case DT_DIR: entry.kind = EntryKind::directory; break;
      // Some filesystems leave d_type unknown, so the kind is read with fstatat relative to the
      // listed folder without following links. A failed fstatat gives other.
      case DT_UNKNOWN: {
        struct stat st {};
        entry.kind = ::fstatat(listed, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? kind_of_mode(st.st_mode)
                         : EntryKind::other;
        break;
      }
      default: entry.kind = EntryKind::other; break;
    }
    entry.name.assign(name);
    if (!visit(entry)) return {};
  }
}

}  // namespace tarnwick::tree
