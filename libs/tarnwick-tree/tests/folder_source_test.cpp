// The folder source: paths stay inside the tree, links are seen and never followed, and
// nothing planted in a tree (a FIFO, an oversized file) can hang or flood a reader.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tarnwick/tree/folder_source.hpp"

namespace tarnwick::tree {
namespace {

namespace fs = std::filesystem;

// Builds, under a fresh temporary base, a tree holding one regular file and three links: a
// relative link to that file, a link to the base folder, and a link to outside.txt. Because
// outside.txt sits beside the tree, any escape through a link would read its contents.
class FolderSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer with the name it created.
    std::string tmpl = (fs::temp_directory_path() / "tree-src-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "tree";
    fs::create_directories(root_ / "shards" / "ab");
    write(root_ / "shards" / "ab" / "file.bin", "hello");
    write(base_ / "outside.txt", "secret");
    fs::create_symlink("../ab/file.bin", root_ / "shards" / "link.bin");
    fs::create_symlink(base_, root_ / "escape");  // a folder link leading out of the tree
    fs::create_symlink("../outside.txt", root_ / "out.bin");
    auto source = FolderSource::open(root_.string());
    ASSERT_TRUE(source) << source.error().display();
    source_ = std::move(*source);
  }
  // remove_all deletes the links themselves without following them, then the tree and the outside
  // file.
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path base_, root_;
  std::unique_ptr<FolderSource> source_;
};

TEST_F(FolderSourceTest, RefusesPathsThatAreNotPlainRelativePaths) {
  using namespace std::string_literals;
  // Each path breaks one rule: it is empty, absolute, climbs out with "..", has an empty
  // component, is exactly ".", has a trailing slash, or holds a NUL.
  for (const std::string& bad : {""s, "/etc/passwd"s, "../outside.txt"s, "shards/../../outside.txt"s,
                                 "shards//ab"s, "./manifest.json"s, "shards/ab/"s, "a\0b"s}) {
    auto r = source_->read(ReadRequest{bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SourceErrorKind::invalid_path) << bad;
    auto st = source_->stat(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().kind, SourceErrorKind::invalid_path) << bad;
  }
  EXPECT_TRUE(is_tree_path("shards/ab/file.bin"));
  // A leading dot is allowed, because only components that are exactly "." or ".." are refused.
  EXPECT_TRUE(is_tree_path(".manifest.json.tmp-1"));
}

TEST_F(FolderSourceTest, ReadsFilesAndNeverFollowsLinks) {
  auto ok = source_->read(ReadRequest{"shards/ab/file.bin"});
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello");

  // A link as the last component, and one on the way, are both refused.
  for (const char* path : {"shards/link.bin", "out.bin", "escape/outside.txt"}) {
    auto r = source_->read(ReadRequest{path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, SourceErrorKind::not_regular) << path << ": " << r.error().display();
  }
  // The missing folder "shards/zz" makes open_dir fail with ENOENT, so the error is not_found
  // rather than io.
  auto missing = source_->read(ReadRequest{"shards/zz/none.bin"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SourceErrorKind::not_found);
  auto folder = source_->read(ReadRequest{"shards/ab"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, SourceErrorKind::not_regular);
  EXPECT_EQ(folder.error().message, "is a folder");
}

TEST_F(FolderSourceTest, SizeLimitAndFifoDoNotReadOrHang) {
  // A limit of 4 against the 5-byte file is refused from the fstat size alone.
  auto big = source_->read(ReadRequest{"shards/ab/file.bin", 4});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, SourceErrorKind::too_large);
  ASSERT_EQ(::mkfifo((root_ / "fifo.bin").c_str(), 0600), 0);
  // The open returns at once because of O_NONBLOCK, and the fstat check then refuses the FIFO.
  // Without the flag this call would wait for a writer.
  auto fifo = source_->read(ReadRequest{"fifo.bin"});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, SourceErrorKind::not_regular);
}

TEST_F(FolderSourceTest, StatTellsKindsSizesAndLinkTargets) {
  auto file = source_->stat("shards/ab/file.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, EntryKind::file);
  EXPECT_EQ(file->size, 5u);
  auto link = source_->stat("shards/link.bin");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, EntryKind::link);
  EXPECT_EQ(link->link_target, "../ab/file.bin");
  auto dir = source_->stat("shards/ab");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, EntryKind::directory);
  // Missing, even below a missing folder, is a kind and not an error.
  for (const char* path : {"nothing.bin", "shards/zz/nothing.bin"}) {
    auto st = source_->stat(path);
    ASSERT_TRUE(st) << path;
    EXPECT_EQ(st->kind, EntryKind::missing) << path;
  }
  // A link on the way is an error, not a look through it.
  auto through = source_->stat("escape/outside.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, SourceErrorKind::not_regular);
}

// read_many passes views of a shared buffer, so the callback copies each into a string. The link
// is an error for read but a kind for stat.
TEST_F(FolderSourceTest, BatchCallsReportEveryIndexOnce) {
  const std::vector<std::string> paths = {"shards/ab/file.bin", "missing.bin", "shards/link.bin"};
  std::map<std::size_t, std::string> got;
  source_->read_many(
      paths.size(), [&](std::size_t i) { return ReadRequest{paths[i]}; },
      [&](std::size_t i, SourceResult<std::span<const std::uint8_t>> r) {
        EXPECT_FALSE(got.contains(i));
        got[i] = r ? std::string(r->begin(), r->end()) : "error";
      });
  EXPECT_EQ(got, (std::map<std::size_t, std::string>{{0, "hello"}, {1, "error"}, {2, "error"}}));

  std::map<std::size_t, EntryKind> kinds;
  source_->stat_many(
      paths.size(), [&](std::size_t i) { return paths[i]; },
      [&](std::size_t i, SourceResult<EntryStat> st) { kinds[i] = st ? st->kind : EntryKind::other; });
  EXPECT_EQ(kinds, (std::map<std::size_t, EntryKind>{
                       {0, EntryKind::file}, {1, EntryKind::missing}, {2, EntryKind::link}}));
}

TEST_F(FolderSourceTest, ListsOneFolderWithKinds) {
  std::set<std::pair<std::string, EntryKind>> seen;
  // Only the entries of "shards" itself appear, and link.bin is listed as a link without being
  // followed.
  auto r = source_->list("shards", [&](const DirEntry& e) {
    seen.emplace(e.name, e.kind);
    return true;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seen, (std::set<std::pair<std::string, EntryKind>>{{"ab", EntryKind::directory},
                                                               {"link.bin", EntryKind::link}}));
  // open_dir refuses the link, so listing through it fails before any readdir.
  auto through = source_->list("escape", [](const DirEntry&) { return true; });
  EXPECT_FALSE(through);
}

}  // namespace
}  // namespace tarnwick::tree
