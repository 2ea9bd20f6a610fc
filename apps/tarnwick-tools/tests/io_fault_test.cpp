// The bake against failing system calls: the fault shim (fault_shim/) is loaded into the real
// binary and makes the Nth call on the output folder fail, for every N in turn. Each run must
// end with status 1 and one "Error: ..." line naming the path and the system's reason, leave
// no manifest.json of its own, and a clean bake into the same folder afterwards must give the
// tree of a fresh bake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bake_world.hpp"
#include "cli_run.hpp"

namespace kestrand::testing_support {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Every entry below `dir` by relative path: its kind and its bytes or link text.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = it->symlink_status();
    std::string desc = fs::is_symlink(st)        ? "link " + fs::read_symlink(it->path()).string()
                       : fs::is_directory(st)    ? "folder"
                       : fs::is_regular_file(st) ? "file " + read_file(it->path())
                                                 : "other";
    out[fs::relative(it->path(), dir).string()] = desc;
  }
  return out;
}

struct Fault {
  const char* name;  // as the shim takes it
  int code;
};
constexpr Fault kFaults[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};


class IoFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the fault shim is not instrumented and cannot be preloaded ahead of the "
                    "AddressSanitizer runtime; the normal build runs these tests";
#endif
    fs::create_directories(dir() / "a");
    SmallWorld::make().write(dir() / "a");
    fs::create_directories(dir() / "b");
    patched(SmallWorld::make()).write(dir() / "b");
    ASSERT_EQ(bake("a", dir() / "fresh").status, 0);
    fresh_ = snapshot(dir() / "fresh");
    // Over a bake of "b", a good bake of "a" leaves b's shards beside its own (only prune
    // removes them): that tree is what a clean bake after a failed one must give there.
    prepare(dir() / "rebaked", true);
    ASSERT_EQ(bake("a", dir() / "rebaked").status, 0);
    rebaked_ = snapshot(dir() / "rebaked");
  }
  const fs::path& dir() const {
    return scratch_.path();
  }
  RunResult bake(const std::string& world, const fs::path& out, std::vector<std::string> env = {}) const {
    const auto in = dir() / world;
    env.push_back("SOURCE_DATE_EPOCH=1700000000");
    return run_kestrand(
        dir(),
        {"--eor-portal", (in / "portal.dat").string(), "--eor-cell", (in / "cell.dat").string(),
         "--eor-local", (in / "local.dat").string(), "--output", out.string()},
        "", env);
  }
  // A bake of world "a" under the shim, failing call `n` (0: none) with `fault`.
  RunResult bake_with_fault(const fs::path& out, long n, const Fault& fault, const fs::path& log = {}) const {
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + KESTRAND_FAULT_SHIM, "KESTRAND_FAULT_DIR=" + out.string(),
        "KESTRAND_FAULT_CALL=" + std::to_string(n), std::string("KESTRAND_FAULT_ERRNO=") + fault.name};
    if (!log.empty()) env.push_back("KESTRAND_FAULT_LOG=" + log.string());
    return bake("a", out, env);
  }
  // The folder a faulty bake goes into: nothing, or the tree of a good bake of world "b".
  void prepare(const fs::path& out, bool over_previous) const {
    fs::remove_all(out);
    if (over_previous) {
      ASSERT_EQ(bake("b", out).status, 0);
    }
  }
  // The counted calls of a whole bake, in order: "kind path".
  std::vector<std::string> calls_of_a_bake(bool over_previous) const {
    const auto out = dir() / "logged";
    const auto log = dir() / "calls.log";
    prepare(out, over_previous);
    fs::remove(log);
    const auto r = bake_with_fault(out, 0, kFaults[0], log);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(line.substr(line.find(' ') + 1));
    return calls;
  }

  // Every counted call in turn with EIO; ENOSPC and EACCES on the first and the last call
  // of each kind (the same code paths with another errno). Returns the kinds met.
  std::set<std::string> sweep(bool over_previous) {
    const auto calls = calls_of_a_bake(over_previous);
    EXPECT_FALSE(calls.empty());
    std::map<std::string, std::vector<long>> by_kind;
    for (std::size_t i = 0; i < calls.size(); ++i)
      by_kind[calls[i].substr(0, calls[i].find(' '))].push_back(i + 1);
    // Two kinds of failure may pass unreported, as long as the run still gives the right
    // tree: up to the first call on shards/, the bake only clears temporaries an earlier run
    // left (best effort), and a file already in place that cannot be opened or read to
    // compare it with what belongs there is replaced whole.
    long sweep_end = 1;
    while (sweep_end <= static_cast<long>(calls.size()) && !calls[sweep_end - 1].ends_with(" shards"))
      ++sweep_end;

    const auto out = dir() / "out";
    const auto& expected = over_previous ? rebaked_ : fresh_;
    for (const Fault& fault : kFaults) {
      std::set<long> picked;
      for (const auto& [kind, at] : by_kind) picked.insert({at.front(), at.back()});
      if (fault.code == EIO) {
        for (long n = 1; n <= static_cast<long>(calls.size()); ++n) picked.insert(n);
      }
      for (const long n : picked) {
        SCOPED_TRACE(std::string(fault.name) + " at call " + std::to_string(n) + ": " + calls[n - 1] +
                     (over_previous ? " (over a previous bake)" : " (fresh folder)"));
        prepare(out, over_previous);
        const std::string previous_manifest = over_previous ? read_file(out / "manifest.json") : "";
        const auto r = bake_with_fault(out, n, fault);
        if (r.status == 0 &&
            (n < sweep_end || calls[n - 1].starts_with("open ") || calls[n - 1].starts_with("read "))) {
          EXPECT_EQ(snapshot(out), expected);
          continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, StartsWith("Error: "));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(std::string(std::strerror(fault.code)) + " (os error " +
                                     std::to_string(fault.code) + ")"));
        EXPECT_THAT(r.err, HasSubstr(out.string()));  // the path, as the tree spells it
        // No manifest.json of this run: none at all, or the previous bake's, untouched.
        if (over_previous) {
          EXPECT_EQ(read_file(out / "manifest.json"), previous_manifest);
        } else {
          EXPECT_FALSE(fs::exists(out / "manifest.json"));
        }
        const auto again = bake("a", out);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(snapshot(out), expected);
        if (HasFailure()) return {};  // the first failure says enough
      }
    }
    std::set<std::string> kinds;
    for (const auto& [kind, at] : by_kind) kinds.insert(kind);
    return kinds;
  }

  ScratchDir scratch_;
  std::map<std::string, std::string> fresh_, rebaked_;
};

TEST_F(IoFaultTest, EveryFailingCallEndsWithOneErrorAndACleanBakeRecovers) {
  std::set<std::string> kinds = sweep(false);
  ASSERT_FALSE(HasFailure());
  kinds.merge(sweep(true));
  for (const auto& kind :
       {"create", "open", "read", "write", "close", "rename", "link", "mkdir", "opendir"}) {
    EXPECT_TRUE(kinds.contains(kind)) << "no " << kind << " call was met";
  }
}

// A disk that fills up: the bake writes into a small tmpfs, mounted here when the tests run
// as root (as CI does), at several sizes so that the space runs out at different points.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; CI runs these tests as root";
    mnt_ = scratch_.path() / "disk";
    fs::create_directories(mnt_);
    if (::mount("kestrand-test", mnt_.c_str(), "tmpfs", 0, "size=64m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); CI can";
    }
    mounted_ = true;
    fs::create_directories(scratch_.path() / "w");
    SmallWorld::make().write(scratch_.path() / "w");
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // Gives the mounted tmpfs `bytes` of room, keeping what it holds.
  bool resize(std::uint64_t bytes) const {
    const std::string opts = "size=" + std::to_string(bytes);
    return ::mount("kestrand-test", mnt_.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
  }
  std::uint64_t used() const {
    struct statvfs s {};
    ::statvfs(mnt_.c_str(), &s);
    return (s.f_blocks - s.f_bfree) * s.f_frsize;
  }
  RunResult bake(const fs::path& out) const {
    const auto in = scratch_.path() / "w";
    return run_kestrand(
        scratch_.path(),
        {"--eor-portal", (in / "portal.dat").string(), "--eor-cell", (in / "cell.dat").string(),
         "--eor-local", (in / "local.dat").string(), "--output", out.string()},
        "", {"SOURCE_DATE_EPOCH=1700000000"});
  }

  ScratchDir scratch_;
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, ABakeThatRunsOutOfSpaceFailsCleanlyAndTheNextOneCompletesTheTree) {
  // What a whole bake takes on this file system.
  ASSERT_EQ(bake(mnt_ / "fresh").status, 0);
  const auto fresh = snapshot(mnt_ / "fresh");
  const std::uint64_t need = used();
  fs::remove_all(mnt_ / "fresh");
  const std::uint64_t base = used();
  ASSERT_GT(need, base);

  for (const int percent : {10, 40, 70, 95}) {
    SCOPED_TRACE(std::to_string(percent) + "% of the room a bake needs");
    const auto out = mnt_ / "out";
    fs::remove_all(out);
    ASSERT_TRUE(resize(base + (need - base) * percent / 100)) << std::strerror(errno);
    const auto r = bake(out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("No space left on device (os error 28)"));
    EXPECT_THAT(r.err, HasSubstr(out.string()));
    EXPECT_FALSE(fs::exists(out / "manifest.json"));
    // Room again: the next bake into the same folder completes it.
    ASSERT_TRUE(resize(std::uint64_t{64} << 20)) << std::strerror(errno);
    const auto again = bake(out);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(snapshot(out), fresh);
  }
}

}  // namespace
}  // namespace kestrand::testing_support
