#pragma once

// Helpers of the archive tests: an in-memory file, so hand-made archives never touch the
// disk, and a zstd frame as the archive writer would store it.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <vector>

#include "tarnwick/common/fd.hpp"

namespace tarnwick::dat::testing {

inline common::Fd memory_file(const std::vector<std::uint8_t>& bytes) {
  const int fd = ::memfd_create("rpk-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return common::Fd(fd);
}

inline std::vector<std::uint8_t> zstd_frame(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

}  // namespace tarnwick::dat::testing
