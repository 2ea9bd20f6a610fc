#pragma once

// File-system operations of the bake, shaped for a million files: directories are opened
// once and files and links are made relative to their descriptors, so each resource
// costs one path lookup of a single component.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/common/io_error.hpp"

namespace kestrand {

using tarnwick::common::IoError;
using IoResult = std::expected<void, IoError>;

// mkdir -p with permission bits 0777 before the umask; an existing directory is fine.
IoResult create_dir_all(const std::filesystem::path& path);

// An open directory descriptor (O_DIRECTORY | O_CLOEXEC).
class DirFd {
 public:
  DirFd() = default;
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();

  static std::expected<DirFd, IoError> open(const std::filesystem::path& path);
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Creates or truncates `name` below `dir` (mode 0666 before the umask) and writes all of
// `data`.
IoResult write_file_at(const DirFd& dir, const char* name, std::span<const std::uint8_t> data);

// Like write_file_at, but leaves an existing regular file alone when it already holds
// exactly `data`: rewriting a file that holds data costs far more than reading it back.
IoResult store_file_at(const DirFd& dir, const char* name, std::span<const std::uint8_t> data);

// Writes `data` to `path` through a temporary file in the same directory renamed over
// it, so that `path` never holds a partial text. The temporary is removed on failure.
IoResult write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Makes `name` below `dir` a symbolic link to `target`: an existing file or link of that
// name is removed first (failures to remove are ignored); a link that already points at
// `target` is left in place.
IoResult replace_symlink_at(const DirFd& dir, const char* name, const std::string& target);

// Whole-file read.
std::expected<std::vector<std::uint8_t>, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrand
