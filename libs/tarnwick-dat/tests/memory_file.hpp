#pragma once

// An in-memory file for the archive tests, so hand-made archives never touch the disk.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace tarnwick::dat::testing
