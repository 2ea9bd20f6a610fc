#pragma once

// The file-system side of `pull`: every write below the mirror folder, with the no-follow
// rules of the bake. The folder's descriptor is held and every name beneath it is resolved
// one component at a time with O_NOFOLLOW, so a link planted anywhere in the folder never
// leads a write outside it: a link (or file) where a folder belongs is removed and the
// folder made; a link where a file belongs is replaced by the rename that puts the file in
// place. Files appear whole or not at all: they are written under ".{name}.tmp-{pid}" in
// the same folder and renamed over their name. Folders that hold entries are never removed.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick/common/io_error.hpp"

namespace kestrand::tree_cmd {

using tarnwick::common::IoError;

// A failed operation: the path below the mirror it was about, and the cause.
struct MirrorError {
  std::string path;
  IoError io;
  std::string display() const;  // "{path:?}: {cause}"
};

template <typename T>
using MirrorResult = std::expected<T, MirrorError>;

class MirrorDir {
 public:
  // Creates the folder with all missing parents (links in the path the user gave are
  // followed: that is the user's choice) and opens it.
  static MirrorResult<MirrorDir> open(const std::string& root);
  MirrorDir(MirrorDir&& o) noexcept;
  MirrorDir& operator=(MirrorDir&&) = delete;
  MirrorDir(const MirrorDir&) = delete;
  MirrorDir& operator=(const MirrorDir&) = delete;
  ~MirrorDir();

  const std::string& root() const { return root_; }

  // The size of the regular file at `path`, or nothing when there is none (missing, a
  // link, a folder, or a parent folder that is not a real folder).
  std::optional<std::uint64_t> regular_file_size(std::string_view path);

  // The whole content of the regular file at `path`, if there is one no larger than `max`.
  std::optional<std::vector<std::uint8_t>> read_regular_file(std::string_view path, std::uint64_t max);

  // Makes `path` hold exactly `data`, through a temporary name and a rename.
  MirrorResult<void> write_file(std::string_view path, std::span<const std::uint8_t> data);

  // Makes `path` a symbolic link whose text is `target`; a link that already says it is
  // left alone, anything else at the name replaced by a rename.
  MirrorResult<void> make_link(std::string_view path, const std::string& target);

  // Removes the file or link at `path`; a missing one is fine.
  MirrorResult<void> remove_file(std::string_view path);

 private:
  MirrorDir(std::string root, int fd) : root_(std::move(root)), fd_(fd) {}
  // The descriptor of the folder holding `path`'s last component, and that component;
  // with `create`, missing folders are made (and non-folders in their place removed).
  MirrorResult<std::pair<int, std::string_view>> parent_of(std::string_view path, bool create);
  MirrorResult<int> open_dir(std::string_view dir, bool create);

  std::string root_;
  int fd_ = -1;
  std::unordered_map<std::string, int> dirs_;  // open folders by relative path
};

}  // namespace kestrand::tree_cmd
