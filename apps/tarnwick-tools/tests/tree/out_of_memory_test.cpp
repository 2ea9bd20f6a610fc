// Both programs under an address-space limit (`ulimit -v`): memory the system refuses ends
// the run with an "Error:" line and status 1, like any other failure, never with an abort.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tree_fixture.hpp"

namespace kestrand {
namespace {

using namespace testing_support;

// Runs `bin` through the shell with its address space limited to `kib` KiB.
RunResult run_limited(const fs::path& cwd, unsigned kib, const std::string& bin, std::vector<std::string> args) {
  std::vector<std::string> sh_args = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", bin};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_program("/bin/sh", cwd, sh_args);
}

class OutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
  }
  ScratchDir scratch_;
};

TEST_F(OutOfMemoryTest, TheBakeEndsWithAnErrorLine) {
  const SampleWorld world = write_sample_world(scratch_.path() / "world", wg::WorldScale::Tiny);
  // Less than one step of the byte arena (256 MiB), more than the program needs to start.
  auto r = run_limited(scratch_.path(), 200 * 1024, std::getenv("KESTRAND_BIN"),
                       {"--eor-portal", (world.dats / "client_portal.dat").string(), "--eor-cell",
                        (world.dats / "client_cell_1.dat").string(), "--eor-local",
                        (world.dats / "client_local_English.dat").string(), "--output", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kestrand: starting (manifest v2)...\n");
  EXPECT_EQ(r.err, "Error: out of memory\n");
}

TEST_F(OutOfMemoryTest, TheTreeToolEndsWithAnErrorLine) {
  const SampleWorld world = write_sample_world(scratch_.path() / "world", wg::WorldScale::Tiny);
  ASSERT_TRUE(bake_world(world, scratch_.path(), scratch_.path() / "tree"));
  // A manifest of 1.5 GiB (sparse: it costs no disk) is within what a reader accepts, and
  // reading it takes more memory than the limit leaves.
  ASSERT_EQ(::truncate((scratch_.path() / "tree" / "manifest.json").c_str(), off_t{3} << 29), 0);
  const char* tree_bin = std::getenv("KESTRAND_TREE_BIN");
  auto r = run_limited(scratch_.path(), 1024 * 1024, tree_bin != nullptr ? tree_bin : KESTRAND_TREE_BIN_PATH,
                       {"ls", "tree"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: out of memory\n");
}

}  // namespace
}  // namespace kestrand
