// The release workflow end to end: bake a world and its patched version, upload exactly
// what diff --upload-list names onto a copy of the old tree with rsync, check that the
// result verifies and serves the new world, then prune it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/document.h>

#include "tree_fixture.hpp"

namespace kestrand {
namespace {

using namespace testing_support;
using testing::HasSubstr;

constexpr std::uint32_t kEdits = 12;

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_world_ = write_sample_world(dir_.path() / "world-old", wg::WorldScale::Demo);
    new_world_ = write_sample_world(dir_.path() / "world-new", wg::WorldScale::Demo, kEdits);
    ASSERT_TRUE(bake_world(old_world_, dir_.path(), old_tree()));
    ASSERT_TRUE(bake_world(new_world_, dir_.path(), new_tree()));
    copy_tree(old_tree(), server());
  }
  fs::path old_tree() const { return dir_.path() / "old"; }
  fs::path new_tree() const { return dir_.path() / "new"; }
  fs::path server() const { return dir_.path() / "server"; }

  // Uploads what the diff names onto the server copy; returns the list.
  std::vector<std::string> upload() {
    auto list = run_tree(dir_.path(), {"diff", old_tree().string(), new_tree().string(), "--upload-list"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::ofstream(dir_.path() / "upload.txt") << list.out;
    // -I: every listed path is to be copied; rsync's quick check (same size and time) would
    // skip a catalog or manifest of the same size baked within the same second.
    auto rsync = run_program("rsync", dir_.path(),
                             {"-a", "-I", "--files-from=" + (dir_.path() / "upload.txt").string(),
                              new_tree().string() + "/", server().string() + "/"});
    EXPECT_EQ(rsync.status, 0) << rsync.err;
    std::vector<std::string> lines;
    std::istringstream in(list.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir dir_;
  SampleWorld old_world_, new_world_;
};

TEST_F(ReleaseTest, UploadListMakesTheOldTreeServeTheNewWorld) {
  // The diff's counts are the generator's edits.
  auto json = run_tree(dir_.path(), {"diff", old_tree().string(), new_tree().string(), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  rapidjson::Document doc;
  doc.Parse(json.out);
  ASSERT_FALSE(doc.HasParseError()) << json.out;
  std::map<std::string, std::size_t> edited;
  for (const auto& r : new_world_.model.resources)
    if (r.revision != 0) ++edited[std::string(wg::world_dat_label(r.key.dat))];
  std::size_t changed = 0;
  for (const auto& ns : doc["namespaces"].GetArray()) {
    const std::string label = ns["namespace"].GetString();
    EXPECT_EQ(ns["changed"].GetUint64(), edited[label]) << label;
    EXPECT_EQ(ns["added"].GetUint64(), 0u) << label;
    EXPECT_EQ(ns["removed"].GetUint64(), 0u) << label;
    changed += ns["changed"].GetUint64();
  }
  EXPECT_EQ(changed, kEdits);

  const auto lines = upload();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "manifest.json");
  // Shards, then links, then catalogs, then the boot pack: a client never meets a name
  // whose target has not arrived.
  auto rank = [](const std::string& p) {
    if (p == "manifest.json") return 4;
    if (p == "boot.rpk") return 3;
    if (p.starts_with("manifest/")) return 2;
    if (p.starts_with("shards/eor-")) return 1;
    return 0;
  };
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                             [&](const auto& a, const auto& b) { return rank(a) < rank(b); }));

  auto verify = run_tree(dir_.path(), {"verify", server().string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
  // What the server holds is what a fresh bake of the new world holds (old shards aside).
  for (const char* same : {"manifest.json", "boot.rpk", "manifest/eor-cell.bin", "manifest/eor-local.bin",
                           "manifest/eor-portal.bin"})
    EXPECT_TRUE(read_file(server() / same) == read_file(new_tree() / same)) << same;
  for (const auto& r : new_world_.model.resources) {
    if (r.revision == 0) continue;
    const std::string key = wg::format_world_key(r.key);
    auto cat = run_tree(dir_.path(), {"cat", server().string(), key.substr(0, key.find(':')),
                                      key.substr(key.find(':') + 1)});
    ASSERT_EQ(cat.status, 0) << cat.err;
    const auto want = wg::resource_bytes(new_world_.model, r);
    EXPECT_TRUE(cat.out == std::string(want.begin(), want.end())) << key;
  }
}

TEST_F(ReleaseTest, PruneRemovesExactlyWhatNothingNeeds) {
  upload();
  // A stale link, a temporary file, and what prune must never touch: a link named like a
  // shard, and the file outside the tree it leads to.
  fs::create_symlink("../00/whatever.bin", server() / "shards" / "eor-portal" / "0x7FFFFFFF.bin");
  std::ofstream(server() / "manifest" / ".eor-cell.bin.tmp-999999999") << "partial";
  fs::create_directories(dir_.path() / "outside");
  const std::string outside_name = std::string(32, 'f') + ".bin";
  std::ofstream(dir_.path() / "outside" / outside_name) << "keep me";
  fs::create_directories(server() / "shards" / "ff");
  const std::string link_name = "ff" + std::string(30, 'f') + ".bin";
  fs::create_symlink("../../../outside/" + outside_name, server() / "shards" / "ff" / link_name);

  // The shards only the old bake refers to.
  std::set<std::string> old_only;
  {
    const auto a = regular_files(old_tree() / "shards");
    const auto b = regular_files(new_tree() / "shards");
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(old_only, old_only.end()));
  }
  ASSERT_FALSE(old_only.empty());

  // --keep the old tree: its shards stay; the stale link and the temporary go.
  auto kept = run_tree(dir_.path(), {"prune", server().string(), "--dry-run", "--keep", old_tree().string()});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(kept.out, HasSubstr("prune: would remove 0 shards (0 bytes), 1 links, 1 temporary files (7 bytes)"));

  auto dry = run_tree(dir_.path(), {"prune", server().string(), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  for (const auto& s : old_only) EXPECT_THAT(dry.out, HasSubstr("would remove \"shards/" + s + "\"")) << s;
  EXPECT_THAT(dry.out, HasSubstr("would remove \"shards/eor-portal/0x7FFFFFFF.bin\" (0 bytes)"));
  EXPECT_THAT(dry.out, HasSubstr("would remove \"manifest/.eor-cell.bin.tmp-999999999\" (7 bytes)"));
  EXPECT_THAT(dry.out, HasSubstr(fmt::format("would remove {} shards", old_only.size())));
  EXPECT_TRUE(fs::exists(server() / "manifest" / ".eor-cell.bin.tmp-999999999"));  // nothing removed yet

  auto pruned = run_tree(dir_.path(), {"prune", server().string()});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr(fmt::format("removed {} shards", old_only.size())));

  // Exactly the fresh new bake's shards are left, and nothing outside was touched.
  auto left = regular_files(server() / "shards");
  EXPECT_EQ(left, regular_files(new_tree() / "shards"));
  EXPECT_TRUE(fs::is_symlink(server() / "shards" / "ff" / link_name));
  EXPECT_EQ(read_file(dir_.path() / "outside" / outside_name), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(server() / "shards" / "eor-portal" / "0x7FFFFFFF.bin")));

  fs::remove(server() / "shards" / "ff" / link_name);
  auto verify = run_tree(dir_.path(), {"verify", server().string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("verify: clean\n"));  // and no notes left
}

TEST(PruneTest, NeverFollowsAFolderLinkOutOfTheTree) {
  ScratchDir dir;
  const auto world = write_sample_world(dir.path() / "world", wg::WorldScale::Tiny);
  const auto tree = dir.path() / "tree";
  ASSERT_TRUE(bake_world(world, dir.path(), tree));
  // A prefix no shard of this tree uses, taken by a link to a folder outside that holds
  // what would be an unreferenced shard if the link were followed.
  std::string prefix;
  for (int i = 0; i < 256 && prefix.empty(); ++i)
    if (!fs::exists(tree / "shards" / fmt::format("{:02x}", i))) prefix = fmt::format("{:02x}", i);
  ASSERT_FALSE(prefix.empty());
  fs::create_directories(dir.path() / "outside");
  const auto outside_file = dir.path() / "outside" / (prefix + std::string(30, '0') + ".bin");
  std::ofstream(outside_file) << "keep me";
  fs::create_directory_symlink(dir.path() / "outside", tree / "shards" / prefix);

  auto r = run_tree(dir.path(), {"prune", tree.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("removed 0 shards (0 bytes), 0 links, 0 temporary files"));
  EXPECT_EQ(read_file(outside_file), "keep me");
  EXPECT_TRUE(fs::is_symlink(tree / "shards" / prefix));
}

TEST_F(ReleaseTest, PruneRefusesATreeItCannotRead) {
  std::ofstream(server() / "manifest" / "eor-cell.bin", std::ios::trunc) << "damaged";
  const auto before = regular_files(server());
  auto r = run_tree(dir_.path(), {"prune", server().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: \"manifest/eor-cell.bin\": catalog too short"));
  EXPECT_EQ(regular_files(server()), before);
}

}  // namespace
}  // namespace kestrand
