#pragma once

// Shared by the fuzz targets: a check that stops the run with a message (libFuzzer then
// keeps the input as a reproducer) and an in-memory file for the readers that open a path.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, std::string());           \
  } while (0)
#define FUZZ_CHECK_MSG(cond, msg)                                                  \
  do {                                                                             \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__, (msg));                   \
  } while (0)

namespace fuzz {

[[noreturn]] inline void fail(const char* cond, const char* file, int line, const std::string& msg) {
  std::fprintf(stderr, "==fuzz== check failed at %s:%d: %s\n", file, line, cond);
  if (!msg.empty()) std::fprintf(stderr, "==fuzz== %s\n", msg.c_str());
  std::abort();
}

// A file that lives in memory (memfd), rewritten for every input. The readers open it by
// its /proc/self/fd path, so they map it and read it with pread like a file on disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) fail("memfd_create", __FILE__, __LINE__, std::to_string(errno));
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  std::filesystem::path hold(std::span<const std::uint8_t> data) {
    if (::ftruncate(fd_, 0) != 0) fail("ftruncate", __FILE__, __LINE__, std::to_string(errno));
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) fail("pwrite", __FILE__, __LINE__, std::to_string(errno));
      done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

}  // namespace fuzz
