// Inputs that change under a running bake: a DAT file cut short while the bake reads it ends
// the run with status 1 and an error naming the file (or status 0 when the bake had read
// everything before the cut), never with a signal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bake_world.hpp"
#include "cli_run.hpp"

namespace kestrand {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::run_kestrand;
using testing_support::ScratchDir;
namespace wg = tarnwick::worldgen;

// A portal DAT of `count` distinct files of `size` bytes, laid out front to back.
void write_large_dat(const std::filesystem::path& path, std::uint32_t count, std::size_t size) {
  wg::DatWriterOptions opts;
  opts.header.block_size = 4096;
  opts.layout = wg::BlockLayout::Contiguous;
  auto writer = wg::DatWriter::create(path, opts);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (auto& b : bytes) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(x >> 56);
    }
    auto added = writer->add_file(0x06000000u + i, bytes);
    ASSERT_TRUE(added) << added.error();
  }
  auto done = writer->finish();
  ASSERT_TRUE(done) << done.error();
}

TEST(InputChanges, DatTruncatedWhileTheBakeReadsItIsAnErrorNamingTheFile) {
  ScratchDir dir;
  const auto whole = dir.path() / "whole.dat";
  const auto dat = dir.path() / "client_portal.dat";
  // About 300 MB: loading it takes long enough for the cut below to land while it is read.
  write_large_dat(whole, 9000, 32 * 1024);
  if (HasFatalFailure()) return;
  const auto full = std::filesystem::file_size(whole);

  // The cut lands at several moments of the run; each run must end one of the two sound ways.
  for (const int delay_ms : {0, 30, 100}) {
    SCOPED_TRACE("cut after " + std::to_string(delay_ms) + " ms");
    std::filesystem::copy_file(whole, dat, std::filesystem::copy_options::overwrite_existing);
    const auto out = "out-" + std::to_string(delay_ms);
    auto bake = std::async(std::launch::async, [&] {
      return run_kestrand(dir.path(), {"--eor-portal", dat.string(), "--output", out});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::truncate(dat.c_str(), static_cast<off_t>(full / 3)), 0);
    const auto r = bake.get();
    ASSERT_NE(r.status, -1) << "ended by a signal; stderr: " << r.err;
    if (r.status == 0) continue;  // read everything before the cut
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_THAT(r.err, HasSubstr(dat.string()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / out / "manifest.json"));
  }
  // A run that starts after the cut meets it for sure.
  const auto late = run_kestrand(dir.path(), {"--eor-portal", dat.string(), "--output", "out-late"});
  EXPECT_EQ(late.status, 1) << late.err;
  EXPECT_THAT(late.err, HasSubstr(dat.string()));
}

}  // namespace
}  // namespace kestrand
