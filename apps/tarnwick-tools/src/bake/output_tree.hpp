#pragma once

// OutputTree: every create, write, rename, link and removal below an output folder goes
// through here. The tree holds the output folder's descriptor and resolves every name
// beneath it without following symbolic links, so that a link planted anywhere in the tree
// (by a deploy script, another user or an attacker) can never make a write land outside it.
// The folder's own path, as the user typed it, may contain links: that is the user's choice.
//
// Rules every writer of a tree (the bake, `kestrand-tree pull`, `prune`) relies on:
//
// - Names are resolved strictly. A single name is opened relative to a held folder
//   descriptor with O_NOFOLLOW; a relative path of several names goes through
//   openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, and name by name
//   with O_NOFOLLOW where it does not. "..", "." and absolute paths are refused.
// - A path that holds the wrong kind of thing (a link, a device, a folder where a file
//   belongs, a file where a folder belongs) is removed and made anew. A folder is only ever
//   removed when it is empty: one that holds entries is refused (ForeignFolder), never
//   removed recursively.
// - Files a reader may fetch appear whole or not at all: they are written under a temporary
//   name in the same folder and renamed over the old one. A link that must change is made
//   under a temporary name and renamed over the old one, so the name never disappears.
// - Temporary names are ".{name}.tmp-{pid}". A run that is killed leaves them behind;
//   `is_temporary_name` recognises them and `list_leftovers` finds them in a folder.
// - Files are created with mode 0666 and folders with 0777, before the umask.
//
// Only plain libc calls are used (openat, write, close, renameat, symlinkat, mkdirat,
// unlinkat, fstatat, readlinkat, and syscall(SYS_openat2)).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/common/fd.hpp"
#include "tarnwick/common/io_error.hpp"

namespace kestrand {

using tarnwick::common::IoError;

// Why an operation on the tree failed: a system error, or a folder that holds entries in
// the place of something the tree must make (refused, never removed).
struct TreeError {
  IoError io;
  // The refused folder (the tree's path joined with the relative path), when that is why.
  std::optional<std::filesystem::path> foreign_folder;

  static TreeError from_errno(int code) { return TreeError{IoError::from_errno(code), std::nullopt}; }
};

template <class T>
using TreeResult = std::expected<T, TreeError>;

// mkdir -p with permission bits 0777 before the umask; an existing directory is fine. For
// the output folder itself, whose path the user chose: links in it are followed.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);

// A folder of the tree, open (O_DIRECTORY | O_CLOEXEC). `path()` is the tree's path joined
// with the folder's relative path, for messages.
class TreeDir {
 public:
  TreeDir() = default;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_.is_open(); }

 private:
  friend class OutputTree;
  TreeDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  tarnwick::common::Fd fd_;
  std::filesystem::path path_;
};

// A file being written under a temporary name, put in place by `OutputTree::commit`.
// Dropped without a commit, it closes its descriptor and removes the temporary. The folder
// it was made in must outlive it.
class PendingFile {
 public:
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Open for reading and writing, at offset 0.
  int fd() const { return fd_.get(); }
  const std::string& temporary_name() const { return tmp_; }
  // The bytes written so far, read back from the start.
  std::expected<std::vector<std::uint8_t>, IoError> read_back() const;

 private:
  friend class OutputTree;
  PendingFile(int dirfd, tarnwick::common::Fd fd, std::string name, std::string tmp, std::filesystem::path shown)
      : dirfd_(dirfd), fd_(std::move(fd)), name_(std::move(name)), tmp_(std::move(tmp)), shown_(std::move(shown)) {}
  int dirfd_ = -1;  // the folder's, borrowed
  tarnwick::common::Fd fd_;
  std::string name_;
  std::string tmp_;
  std::filesystem::path shown_;
};

class OutputTree {
 public:
  // How relative paths of several names are resolved. Automatic uses openat2 when the
  // kernel has it; ComponentWalk always opens name by name (what older kernels get).
  enum class Resolve { Automatic, ComponentWalk };

  // Opens the existing folder `root` (links in `root` itself are followed).
  static std::expected<OutputTree, IoError> open(const std::filesystem::path& root,
                                                 Resolve resolve = Resolve::Automatic);

  const TreeDir& root() const { return root_; }

  // The folder at `rel` below `base`, opened strictly; nothing is created or changed.
  TreeResult<TreeDir> open_dir(const TreeDir& base, std::string_view rel) const;

  // The folder at `rel` below `base`, each missing name created (0777). A name that holds
  // anything but a folder is removed and made a folder.
  TreeResult<TreeDir> make_dir(const TreeDir& base, std::string_view rel) const;

  // Makes the file `rel` below `base` hold exactly `data`. A new name costs one
  // O_CREAT | O_EXCL open and is written in place (no reader knows the name yet); a regular
  // file that already holds `data` is left alone; anything else there is replaced whole.
  TreeResult<void> store_file(const TreeDir& base, std::string_view rel,
                              std::span<const std::uint8_t> data) const;

  // Replaces the file `rel` below `base` whole with `data`, through a temporary name.
  TreeResult<void> replace_file(const TreeDir& base, std::string_view rel,
                                std::span<const std::uint8_t> data) const;

  // Starts a file that replaces `name` (a single name) in `dir` when committed. A folder
  // standing at `name` is dealt with first (removed when empty, else refused), so that the
  // work of writing is not lost to it.
  TreeResult<PendingFile> begin_file(const TreeDir& dir, std::string_view name) const;
  // Renames the pending file over its name.
  TreeResult<void> commit(PendingFile file) const;

  // Makes `rel` below `base` a symbolic link whose text is `target` (stored verbatim, never
  // resolved). A link that already says `target` is left alone; any other link or file
  // there is replaced by a rename, so the name never goes missing.
  TreeResult<void> make_link(const TreeDir& base, std::string_view rel, const std::string& target) const;

  // Removes the file, link or empty folder at `rel` below `base`; a missing name is fine.
  // A folder that holds entries is refused.
  TreeResult<void> remove(const TreeDir& base, std::string_view rel) const;

  // The names in `dir` left behind by an interrupted run (see is_temporary_name).
  TreeResult<std::vector<std::string>> list_leftovers(const TreeDir& dir) const;

  // True for ".{name}.tmp-{digits}", the temporary names this component makes.
  static bool is_temporary_name(std::string_view name);
  static std::string temporary_name(std::string_view name);
  // The name a temporary name stands for ("boot.rpk" for ".boot.rpk.tmp-12"), or empty.
  static std::string_view temporary_target(std::string_view name);

 private:
  explicit OutputTree(TreeDir root, bool use_openat2) : root_(std::move(root)), use_openat2_(use_openat2) {}
  // The folder holding the last name of `rel`, and that name. `scratch` keeps a folder
  // opened on the way; the returned descriptor is base's or scratch's.
  TreeResult<std::pair<int, std::string_view>> parent_of(const TreeDir& base, std::string_view rel,
                                                         TreeDir& scratch) const;
  TreeResult<PendingFile> begin_at(int dirfd, std::string_view name,
                                   const std::filesystem::path& shown) const;
  TreeResult<void> replace_at(int dirfd, std::string_view name, const std::filesystem::path& shown,
                              std::span<const std::uint8_t> data) const;

  TreeDir root_;
  bool use_openat2_ = false;
};

}  // namespace kestrand
