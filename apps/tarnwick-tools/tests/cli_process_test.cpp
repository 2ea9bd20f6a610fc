// The binary as users meet it: exit statuses, the start line, the error line and what is left
// on disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_run.hpp"

namespace kestrand {
namespace {

using testing::HasSubstr;
using testing_support::run_kestrand;
using testing_support::ScratchDir;

// Each argument error must end with status 2 and print nothing on standard output. The output
// directory must not exist yet, and `shown` is a fragment the error text has to contain.
TEST(KestrandProcess, UsageErrorsStopBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // Giving both --input and --eor-cell is rejected, and the message names --input. A landblock one
  // past the u32 range, a negative value or an empty value fails hex parsing, whether written as
  // --flag=value or as two arguments, and before or after --output. A stray positional argument is
  // named in the message.
  const Case cases[] = {
      {{}, "--output"},
      {{"--input", "a.rpk", "--eor-cell", "c.dat", "--output", "out"}, "--input"},
      {{"--output", "out", "--boot-landblock", "0x100000000"},
       R"(invalid hex u32 "0x100000000": number too large to fit in target type)"},
      {{"--output=out", "--boot-landblock=-1"}, R"(invalid hex u32 "-1": invalid digit found in string)"},
      {{"--output=out", "--boot-landblock="},
       R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {{"--boot-landblock=", "--output", "out"},
       R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {{"--output", "out", "--boot-landblock", ""},
       R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {{"--output", "out", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // Each case gets its own ScratchDir, so an "out" left by one case cannot affect the next
    // check.
    const auto r = run_kestrand(dir.path(), c.args);
    const std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_THAT(r.err, HasSubstr(c.shown)) << where;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out")) << where;
  }
}

TEST(KestrandProcess, HelpAndVersionOnStandardOutput) {
  ScratchDir dir;
  const auto help = run_kestrand(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--boot-landblock BOOT_LANDBLOCK"));
  EXPECT_EQ(help.err, "");
  const auto version = run_kestrand(dir.path(), {"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarnwick-tools 0.1.0\n");
  EXPECT_EQ(version.err, "");
}

// Status 1 marks failures found after the arguments parsed, unlike status 2 above. By then the
// start line has been printed and the output directory already exists.
TEST(KestrandProcess, MissingInputFailsAfterTheStartLine) {
  ScratchDir dir;
  const auto r = run_kestrand(dir.path(), {"--output", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kestrand: starting (manifest v2)...\n");
  EXPECT_EQ(r.err, "Error: Validation(\"--eor-portal or --input required\")\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out"));

  // The same holds for v1 when only a cell DAT is given: a portal DAT or an archive is still
  // required.
  const auto v1 =
      run_kestrand(dir.path(), {"--output", "out", "--manifest-version=1", "--eor-cell", "c.dat"});
  EXPECT_EQ(v1.status, 1);
  EXPECT_EQ(v1.out, "kestrand: starting (manifest v1)...\n");
  EXPECT_EQ(v1.err, "Error: Validation(\"--eor-portal or --input required\")\n");
}

// 4294967295 is the largest u32, so it parses but is still rejected. The error follows the start
// line, but unlike the missing-input case, the output directory is never created.
TEST(KestrandProcess, UnsupportedVersionCreatesNothing) {
  for (const char* version : {"0", "3", "4294967295"}) {
    ScratchDir dir;
    const auto r = run_kestrand(dir.path(), {"--manifest-version", version, "--output", "out"});
    EXPECT_EQ(r.status, 1) << version;
    EXPECT_EQ(r.out, std::string("kestrand: starting (manifest v") + version + ")...\n");
    EXPECT_EQ(r.err, std::string("Error: Validation(\"unsupported manifest version ") + version +
                         ": this build supports 1 or 2\")\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out")) << version;
  }
}

TEST(KestrandProcess, UnwritableStandardOutputIsAFailure) {
  // Every write to /dev/full fails with ENOSPC, errno 28. Systems without the device skip the
  // test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  // The start line itself cannot be written, so the run must fail with status 1 and report the
  // write error on standard error.
  const auto r = run_kestrand(dir.path(), {"--eor-portal", "p.dat", "--output", "out"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write to standard output: No space left on device (os error 28)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));  // no bake without its start line
}

}  // namespace
}  // namespace kestrand
