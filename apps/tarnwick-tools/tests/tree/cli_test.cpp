// kestrand-tree's command line: ls and cat output, id forms, exit statuses and help.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tree_fixture.hpp"

namespace kestrand {
namespace {

using namespace testing_support;
using testing::HasSubstr;
using testing::StartsWith;

// One tiny world is baked once for the whole suite into scratch/tree. Every test reads that shared
// tree, and none of them change it.
class TreeCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    world_ = new SampleWorld(write_sample_world(scratch_->path() / "world", wg::WorldScale::Tiny));
    // The bake's result is not checked here; a failed bake shows up as failures in the tests.
    bake_world(*world_, scratch_->path(), tree());
  }
  static void TearDownTestSuite() {
    delete world_;
    // The world is deleted first, then the scratch folder.
    delete scratch_;
  }
  static fs::path tree() { return scratch_->path() / "tree"; }
  // kestrand-tree runs with the scratch folder as its working directory.
  static RunResult run(std::vector<std::string> args) { return run_tree(scratch_->path(), args); }

  static ScratchDir* scratch_;
  static SampleWorld* world_;
};
ScratchDir* TreeCliTest::scratch_ = nullptr;
SampleWorld* TreeCliTest::world_ = nullptr;

TEST_F(TreeCliTest, LsListsNamespacesAndRows) {
  auto all = run({"ls", tree().string()});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, StartsWith("namespace"));
  const auto cells = world_->model.count(wg::WorldDat::Cell);
  // The summary row for eor/cell: its label, a row count equal to the generator's number of cells,
  // and then a number.
  EXPECT_THAT(all.out, testing::ContainsRegex("eor/cell +" + std::to_string(cells) + " +[0-9]+\n"));

  auto rows = run({"ls", tree().string(), "eor/cell"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  // Listing a namespace prints exactly one line per row.
  EXPECT_EQ(static_cast<std::size_t>(std::count(rows.out.begin(), rows.out.end(), '\n')), cells);
  // Each row is an 8-digit uppercase hex id, a number and 32 lowercase hex digits.
  EXPECT_THAT(rows.out, testing::MatchesRegex("(0x[0-9A-F]{8} +[0-9]+ [0-9a-f]{32}\n)+"));

  auto none = run({"ls", tree().string(), "eor/nothing"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("the tree has no namespace \"eor/nothing\""));
}

TEST_F(TreeCliTest, CatTakesIdsInTheBootLandblockForms) {
  const auto& r = world_->model.resources.front();
  const auto want = wg::resource_bytes(world_->model, r);
  const std::string label(wg::world_dat_label(r.key.dat));
  // Three spellings of the same id are tried: padded "0x", bare lowercase hex, and "0X+" with
  // uppercase digits. Each must print the resource's exact bytes.
  for (const auto& id : {fmt::format("0x{:08X}", r.key.id), fmt::format("{:x}", r.key.id),
                         fmt::format("0X+{:X}", r.key.id)}) {
    auto cat = run({"cat", tree().string(), label, id});
    ASSERT_EQ(cat.status, 0) << id << ": " << cat.err;
    EXPECT_TRUE(cat.out == std::string(want.begin(), want.end())) << id;
  }
  auto missing = run({"cat", tree().string(), label, "0xFFFFFFFF"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr(fmt::format("no resource {}:0xFFFFFFFF", label)));
  auto bad = run({"cat", tree().string(), label, "0x-1"});
  // An id that does not parse is a usage error (status 2), unlike a well-formed id with no
  // resource behind it (status 1).
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("invalid hex u32 \"0x-1\": invalid digit found in string"));
}

TEST_F(TreeCliTest, StatusesAndHelp) {
  // A missing or unknown subcommand, verify without a tree, and diff given both output flags all
  // exit with status 2.
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
  EXPECT_EQ(run({"verify"}).status, 2);
  EXPECT_EQ(run({"diff", tree().string(), tree().string(), "--json", "--upload-list"}).status, 2);
  auto missing = run({"verify", (scratch_->path() / "nowhere").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("Error: open tree: "));

  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* sub : {"verify", "diff", "prune", "ls", "cat"}) EXPECT_THAT(help.out, HasSubstr(sub));
  EXPECT_THAT(help.out, HasSubstr("Examples:"));
  // Every subcommand's own help names it after the program name.
  for (const char* sub : {"verify", "diff", "prune", "ls", "cat"}) {
    auto h = run({sub, "--help"});
    EXPECT_EQ(h.status, 0) << sub;
    EXPECT_THAT(h.out, HasSubstr("kestrand-tree " + std::string(sub))) << sub;
  }

  // A tree compared with itself: nothing changed, only manifest.json to upload.
  auto same = run({"diff", tree().string(), tree().string(), "--upload-list"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "manifest.json\n");
}

}  // namespace
}  // namespace kestrand
