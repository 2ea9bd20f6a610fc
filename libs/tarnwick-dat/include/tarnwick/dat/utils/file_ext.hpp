#pragma once

// A read-only file handle with the two operations the readers need: the file's length and
// exact positional reads that never move a shared file position.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "tarnwick/common/io_error.hpp"

namespace tarnwick::dat {

using common::IoError;

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens read-only (O_CLOEXEC).
  static std::expected<File, IoError> open_read(const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // The file's current length from its metadata.
  std::expected<std::uint64_t, IoError> len_compat() const;
  // Fills the whole buffer from `offset`; retries interrupted reads; "failed to fill whole
  // buffer" when the file ends first. An empty buffer succeeds without reading.
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) const;

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::dat
