/*
 * Tests Fd ownership and the whole-buffer transfers. The first tests use a memfd, an anonymous
 * file in memory, and /dev/full for a write that fails with ENOSPC. The last drives transfer_all
 * with a scripted step that returns set results and errno. It records the offset of each call, so
 * retries and stops can be checked case by case.
 */
#include "tarnwick/common/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarnwick::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is i*7+1 modulo 256; since 7 is odd the first 256 bytes all differ, so a misplaced read
// shows.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

Fd memory_file() {
  // A failed memfd_create leaves -1 in the Fd and fails the test through is_open.
  Fd fd(::memfd_create("io-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd.is_open());
  return fd;
}

TEST(Fd, OwnsOneDescriptorAndClosesItOnce) {
  Fd a = memory_file();
  const int raw = a.get();
  Fd b = std::move(a);
  // A moved-from Fd is empty, so its destructor closes nothing.
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(b.close());
  EXPECT_FALSE(b.is_open());
  // fcntl failing on the old number shows the descriptor was really closed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_TRUE(b.close());  // nothing left to close

  // A close the system refuses is reported, and the handle is empty after it all the same.
  Fd stale(raw);
  // raw is already closed, so this close fails with EBADF.
  auto refused = stale.close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(stale.is_open());

  auto missing = Fd::open("/nonexistent/io-test", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(WholeTransfers, WriteAndReadBackWholeBuffers) {
  Fd f = memory_file();
  const Bytes data = pattern(100);
  // The first 60 bytes go through the file offset, and the other 40 go at an explicit offset of
  // 60.
  ASSERT_TRUE(write_all(f.get(), std::span(data).first(60)));
  ASSERT_TRUE(pwrite_all(f.get(), std::span(data).subspan(60), 60));
  EXPECT_EQ(*f.size(), 100u);

  Bytes buf(10);
  // Ten bytes at 90 reach exactly the end of the 100-byte file.
  ASSERT_TRUE(pread_exact(f.get(), buf, 90));
  EXPECT_EQ(buf, Bytes(data.begin() + 90, data.end()));
  EXPECT_TRUE(pread_exact(f.get(), std::span<std::uint8_t>{}, 1 << 30));  // empty: nothing read
  // At 91 only 9 bytes remain, so the read comes up short and reports end of file.
  auto past = pread_exact(f.get(), buf, 91);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "failed to fill whole buffer");
  // 2^63 is past INT64_MAX, so the step returns 0 without calling pread.
  auto beyond_any_file = pread_exact(f.get(), buf, std::uint64_t{1} << 63);
  ASSERT_FALSE(beyond_any_file);
  EXPECT_EQ(beyond_any_file.error().display(), "failed to fill whole buffer");

  // /dev/full refuses writes with ENOSPC.
  auto full = Fd::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(full);
  auto refused = write_all(full->get(), data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "No space left on device (os error 28)");
}

// The loop every transfer shares, driven by a scripted system: each step returns the next
// scripted result (bytes moved, or -1 with the scripted errno).
struct Step {
  ssize_t result;
  int err = 0;
};

std::expected<void, IoError> run_script(std::size_t size, const std::vector<Step>& script, std::size_t& calls,
                                        std::vector<std::size_t>& offsets) {
  calls = 0;
  return transfer_all(size, &IoError::write_zero, [&](std::size_t done) -> ssize_t {
    offsets.push_back(done);
    // Past the end of the script each call moves nothing, which ends the transfer.
    const Step s = calls < script.size() ? script[calls] : Step{0};
    ++calls;
    // errno is set on every step, so a -1 result comes with its scripted cause.
    errno = s.err;
    return s.result;
  });
}

TEST(WholeTransfers, GoOnAfterShortTransfersAndInterruptionsAndStopWhenNothingMoves) {
  // One scripted run: the calls and offsets it must make and the error text it must end with.
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Step> script;
    std::size_t calls;
    std::vector<std::size_t> offsets;
    const char* error;  // nullptr: succeeds
  };
  // In the EINTR case the call is made again at offset 4, because the interrupted call moved
  // nothing.
  const std::vector<Case> cases = {
      {"one whole write", 10, {{10}}, 1, {0}, nullptr},
      {"short writes go on from where they stopped", 10, {{3}, {4}, {3}}, 3, {0, 3, 7}, nullptr},
      {"an interrupted call is made again", 10, {{4}, {-1, EINTR}, {6}}, 3, {0, 4, 4}, nullptr},
      {"a call that writes nothing ends the transfer", 10, {{4}, {0}, {6}}, 2, {0, 4}, "failed to write whole buffer"},
      {"a system error ends it", 10, {{-1, ENOSPC}}, 1, {0}, "No space left on device (os error 28)"},
      {"an empty buffer makes no call", 0, {}, 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    std::vector<std::size_t> offsets;
    auto r = run_script(c.size, c.script, calls, offsets);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(offsets, c.offsets);
    if (c.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarnwick::common
