// Reproducible bakes: with SOURCE_DATE_EPOCH set, two bakes of the same input into different
// folders give the same tree byte for byte — every file, every link target, boot.rpk and
// manifest.json — and a malformed value stops the bake before anything is created.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bake/generated_at.hpp"
#include "cli_run.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace kestrand {
namespace {

namespace fs = std::filesystem;
namespace wg = tarnwick::worldgen;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::run_kestrand;
using testing_support::ScratchDir;

// Every entry below `root` by relative path: "file:" and the bytes, "link:" and the target,
// or "dir". Links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // directory_entry::is_symlink checks the entry itself. Because links are tested first,
  // is_directory is never asked about a link. Everything else is read as a file.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "dir";
    } else {
      tree[rel] = "file:" + read_file(it->path());
    }
  }
  return tree;
}

class ReproducibleBake : public testing::Test {
 protected:
  // Runs once for the whole suite. The Tiny world with seed 7 is written both as dat files and as
  // one archive, and every test reads these inputs.
  static void SetUpTestSuite() {
    // Created here and deleted in TearDownTestSuite. dir() is only valid between the two.
    scratch_ = new ScratchDir;
    const auto world = wg::build_world(wg::WorldScale::Tiny, 7);
    auto report = wg::write_world(world, dir() / "world");
    ASSERT_TRUE(report.has_value()) << report.error();
    // The same world as an archive, added in reverse key order: the writer sorts its index.
    auto writer = tarnwick::dat::RpkStreamWriter::create(dir() / "world.rpk");
    ASSERT_TRUE(writer.has_value());
    for (auto r = world.resources.rbegin(); r != world.resources.rend(); ++r) {
      auto added = writer->write_entry(wg::world_dat_label(r->key.dat), r->key.id, 0,
                                       wg::resource_bytes(world, *r), false);
      ASSERT_TRUE(added.has_value()) << added.error().display();
    }
    // finish consumes the writer, hence the move.
    ASSERT_TRUE(std::move(*writer).finish().has_value());
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static const fs::path& dir() { return scratch_->path(); }

  // Absolute paths of the three dat files written by SetUpTestSuite.
  static std::vector<std::string> dat_args() {
    const auto in = dir() / "world";
    return {"--eor-portal", (in / "client_portal.dat").string(),
            "--eor-cell",   (in / "client_cell_1.dat").string(),
            "--eor-local",  (in / "client_local_English.dat").string()};
  }

  static inline ScratchDir* scratch_ = nullptr;
};

TEST_F(ReproducibleBake, SameEpochSameTree) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::string version;
  };
  // Both input forms, each with manifest version 1 and 2.
  const Case cases[] = {
      {"dat-v1", dat_args(), "1"},
      {"dat-v2", dat_args(), "2"},
      {"rpk-v1", {"--input", (dir() / "world.rpk").string()}, "1"},
      {"rpk-v2", {"--input", (dir() / "world.rpk").string()}, "2"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> trees[2];
    for (int i = 0; i < 2; ++i) {
      // The two runs differ only in their output folder's name. Any trace of that name in the
      // output would break the comparison.
      const auto out = dir() / (c.name + (i == 0 ? "-a" : "-b"));
      auto args = c.input;
      args.insert(args.end(), {"--manifest-version", c.version, "--output", out.string()});
      // The same epoch for both runs fixes the manifest's stamp, so manifest.json is compared
      // whole without stripping it.
      const auto r = run_kestrand(dir(), args, "", {"SOURCE_DATE_EPOCH=1700000000"});
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.name;
      trees[i] = snapshot(out);
      EXPECT_THAT(trees[i]["manifest.json"], HasSubstr("\"generated_at\": \"2023-11-14T22:13:20Z\""))
          << c.name;
    }
    // A floor on the entry count, so the comparison covers a real tree and not a near-empty one.
    EXPECT_GT(trees[0].size(), 300u) << c.name;
    EXPECT_TRUE(trees[0].contains("boot.rpk")) << c.name;
    // Only version 2 trees are expected to hold shards/eor-portal.
    if (c.version == "2") {
      EXPECT_TRUE(trees[0].contains("shards/eor-portal")) << c.name;
    }
    // Compared entry by entry so that a difference names its path.
    ASSERT_EQ(trees[0].size(), trees[1].size()) << c.name;
    for (auto a = trees[0].begin(), b = trees[1].begin(); a != trees[0].end(); ++a, ++b) {
      ASSERT_EQ(a->first, b->first) << c.name;
      // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch names its path without printing
      // both file bodies.
      EXPECT_TRUE(a->second == b->second) << c.name << ": " << a->first << " differs";
    }
  }
}

TEST_F(ReproducibleBake, MalformedEpochStopsBeforeAnythingIsCreated) {
  struct Case {
    std::string value;
    std::string reason;
  };
  // The empty value, signs, an exponent, surrounding whitespace, and two values too large.
  // 253402300800 is one above the maximum the error message states.
  const Case cases[] = {
      {"", "cannot parse integer from empty string"},
      {"-1", "invalid digit found in string"},
      {"+1", "invalid digit found in string"},
      {"17e8", "invalid digit found in string"},
      {" 1700000000", "invalid digit found in string"},
      {"1700000000\n", "invalid digit found in string"},
      {"253402300800", "number too large"},
      {"99999999999999999999999999", "number too large"},
  };
  for (const auto& c : cases) {
    for (const char* version : {"1", "2"}) {
      ScratchDir run;
      auto args = dat_args();
      // A nested output path: creating even its parent would leave "out" behind.
      args.insert(args.end(), {"--manifest-version", version, "--output", "out/nested"});
      const auto r = run_kestrand(run.path(), args, "", {"SOURCE_DATE_EPOCH=" + c.value});
      const std::string where = "SOURCE_DATE_EPOCH=\"" + c.value + "\" v" + version;
      EXPECT_EQ(r.status, 1) << where;
      // Only the starting line reaches stdout, so the epoch is rejected after that line and before
      // any output folder is made.
      EXPECT_EQ(r.out, std::string("kestrand: starting (manifest v") + version + ")...\n") << where;
      EXPECT_THAT(r.err, testing::StartsWith("Error: Validation(\"parse SOURCE_DATE_EPOCH ")) << where;
      EXPECT_THAT(r.err, HasSubstr(": " + c.reason + " (expected whole seconds since")) << where;
      EXPECT_FALSE(fs::exists(run.path() / "out")) << where;
    }
  }
  // The whole line, once: the value is quoted inside the quoted message.
  ScratchDir run;
  // Only --output is given, and the error is still the epoch one.
  const auto r = run_kestrand(run.path(), {"--output", "out"}, "", {"SOURCE_DATE_EPOCH=now"});
  EXPECT_EQ(r.err,
            "Error: Validation(\"parse SOURCE_DATE_EPOCH \\\"now\\\": invalid digit found in string "
            "(expected whole seconds since 1970-01-01T00:00:00Z, at most 253402300799)\")\n");
}

TEST(GeneratedAt, EpochGivesItsStamp) {
  struct Case {
    const char* value;
    const char* stamp;
  };
  for (const auto& c :
       {Case{"0", "1970-01-01T00:00:00Z"}, Case{"0000951782400", "2000-02-29T00:00:00Z"},
        Case{"1700000000", "2023-11-14T22:13:20Z"}, Case{"253402300799", "9999-12-31T23:59:59Z"}}) {
    auto at = GeneratedAt::from_value(c.value);
    ASSERT_TRUE(at.has_value()) << c.value;
    EXPECT_EQ(at->stamp(), c.stamp) << c.value;
  }
  // Unset: the clock, in the same form.
  auto now = GeneratedAt::from_value(std::nullopt);
  ASSERT_TRUE(now.has_value());
  EXPECT_THAT(now->stamp(),
              testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z"));
}

}  // namespace
}  // namespace kestrand
