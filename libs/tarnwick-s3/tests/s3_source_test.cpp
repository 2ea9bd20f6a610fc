/*
 * Tests S3Source, which reads a tree from objects under a bucket prefix. relative_link_target is
 * checked on its own. The other test fills a fresh bucket, then checks stat, read, list and the
 * batch read_many against the prefix "game/live", including an object outside the prefix that the
 * tree must not see.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "gateway_env.hpp"
#include "tarnwick/s3/objects.hpp"
#include "tarnwick/s3/s3_source.hpp"

namespace tarnwick::s3 {
namespace {

using testing::g_gateway;
using tree::EntryKind;
using tree::SourceErrorKind;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

PutObject object(std::string key, std::string_view body, std::string redirect = "") {
  PutObject o;
  o.key = std::move(key);
  o.body = bytes(body);
  o.redirect_location = std::move(redirect);
  return o;
}

// A link's target is rewritten relative to the link's own folder, with one ".." for each folder
// level that differs. A link at the top level keeps the target as it is, and a target in the same
// folder becomes its bare name.
TEST(S3Source, LinkTargetsAreRelativeToTheLink) {
  EXPECT_EQ(relative_link_target("shards/eor-portal/0x01.bin", "shards/3f/3f00.bin"), "../3f/3f00.bin");
  EXPECT_EQ(relative_link_target("a.bin", "shards/3f/3f00.bin"), "shards/3f/3f00.bin");
  EXPECT_EQ(relative_link_target("x/y/z.bin", "w.bin"), "../../w.bin");
  EXPECT_EQ(relative_link_target("x/y/z.bin", "x/y/w.bin"), "w.bin");
}

TEST(S3Source, ReadsAndStatsATreeUnderAPrefix) {
  static std::atomic<int> n{0};
  // Built like fresh_bucket but with "src" in front, so the name also differs from the client
  // test's buckets.
  const auto bucket = "src" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  auto loc = parse_s3_url("s3://" + bucket + "/game/live");
  ASSERT_TRUE(loc);
  auto source = S3Source::open(*loc, g_gateway->settings());
  ASSERT_TRUE(source) << source.error();
  auto& s = **source;
  ASSERT_TRUE(create_bucket(s.client()));
  ASSERT_TRUE(put_object(s.client(), object("game/live/shards/3f/3f00.bin", "shard bytes")));
  // The redirect comes from redirect_for; stat later reads it back relative to the link as
  // "../3f/3f00.bin".
  ASSERT_TRUE(put_object(s.client(), object("game/live/shards/eor-x/0x01.bin", "", s.redirect_for("shards/3f/3f00.bin"))));
  // A redirect outside the prefix is reported verbatim as the link target.
  ASSERT_TRUE(put_object(s.client(), object("game/live/shards/eor-x/0x02.bin", "", "/elsewhere/3f00.bin")));
  ASSERT_TRUE(put_object(s.client(), object("game/other.bin", "not in the tree")));

  EXPECT_EQ(s.describe(), "s3://" + bucket + "/game/live");
  auto shard = s.stat("shards/3f/3f00.bin");
  ASSERT_TRUE(shard);
  EXPECT_EQ(shard->kind, EntryKind::file);
  // 11 is the length of "shard bytes".
  EXPECT_EQ(shard->size, 11u);
  auto link = s.stat("shards/eor-x/0x01.bin");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, EntryKind::link);
  EXPECT_EQ(link->link_target, "../3f/3f00.bin");
  EXPECT_EQ(s.stat("shards/eor-x/0x02.bin")->link_target, "/elsewhere/3f00.bin");
  // No object is named "shards", but keys exist beneath it, so it stats as a directory.
  EXPECT_EQ(s.stat("shards")->kind, EntryKind::directory);
  EXPECT_EQ(s.stat("shards/none")->kind, EntryKind::missing);
  // The ".." path is refused with invalid_path before any request is made.
  EXPECT_EQ(s.stat("../other.bin").error().kind, SourceErrorKind::invalid_path);

  EXPECT_EQ(*s.read({"shards/3f/3f00.bin"}), bytes("shard bytes"));
  EXPECT_EQ(s.read({"shards/3f/3f00.bin", 5}).error().kind, SourceErrorKind::too_large);
  // A redirect object counts as a link, so read returns not_regular instead of following it.
  EXPECT_EQ(s.read({"shards/eor-x/0x01.bin"}).error().kind, SourceErrorKind::not_regular);
  EXPECT_EQ(s.read({"nothing"}).error().kind, SourceErrorKind::not_found);

  std::map<std::string, EntryKind> entries;
  // Only the direct subfolders of "shards" are listed, not the files inside them. The visitor
  // returns true to keep the listing going.
  ASSERT_TRUE(s.list("shards", [&](const tree::DirEntry& e) {
    entries[e.name] = e.kind;
    return true;
  }));
  EXPECT_EQ(entries, (std::map<std::string, EntryKind>{{"3f", EntryKind::directory}, {"eor-x", EntryKind::directory}}));

  // A batch answers every index once, failures included.
  const std::vector<std::string> paths{"shards/3f/3f00.bin", "missing.bin", "/abs", "shards/eor-x/0x01.bin"};
  std::vector<int> answered(paths.size(), 0);
  std::vector<bool> ok(paths.size(), false);
  s.read_many(paths.size(), [&](std::size_t i) { return tree::ReadRequest{paths[i]}; },
              [&](std::size_t i, tree::SourceResult<std::span<const std::uint8_t>> r) {
                ++answered[i];
                ok[i] = r.has_value();
              });
  EXPECT_EQ(answered, std::vector<int>(paths.size(), 1));
  // Only the first path succeeds: "missing.bin" is absent, "/abs" is not a tree path, and the link
  // is not a regular file.
  EXPECT_EQ(ok, (std::vector<bool>{true, false, false, false}));
}

}  // namespace
}  // namespace tarnwick::s3
