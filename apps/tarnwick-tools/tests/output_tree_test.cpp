// The output tree's rules on their own: nothing outside the tree is ever opened for writing,
// whatever is planted inside it, with openat2 and with the name-by-name walk of kernels
// that lack it.

#include "bake/output_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_run.hpp"

namespace kestrand::testing_support {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies each character of the view into a byte vector, the form store_file, replace_file and
// read_back deal in.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Automatic maps to "Openat2WhereAvailable" and every other value to "NameByName". These strings
// become the instance names and the printed parameter.
const char* resolve_name(OutputTree::Resolve r) {
  return r == OutputTree::Resolve::Automatic ? "Openat2WhereAvailable" : "NameByName";
}

}  // namespace
}  // namespace kestrand::testing_support

namespace kestrand {
// Declared in namespace kestrand, beside OutputTree, so gtest finds it by argument-dependent
// lookup and prints the resolve mode by name rather than as raw bytes.
void PrintTo(OutputTree::Resolve r, std::ostream* os) {
  *os << testing_support::resolve_name(r);
}
}  // namespace kestrand

namespace kestrand::testing_support {
namespace {

// Every test runs once per Resolve value. The tree root and a sibling "outside" folder both sit in
// one scratch folder, so a link or ".." out of the tree lands on something the test can inspect.
class OutputTreeTest : public ::testing::TestWithParam<OutputTree::Resolve> {
 protected:
  // The folders must exist before OutputTree::open. A failed ASSERT here stops the test before its
  // body, so tree() is only used on an opened tree.
  void SetUp() override {
    fs::create_directories(root() / "a" / "b");
    fs::create_directories(outside() / "dir");
    // This text is what expect_outside_untouched compares against.
    std::ofstream(outside() / "file") << "outside";
    auto t = OutputTree::open(root(), GetParam());
    ASSERT_TRUE(t) << t.error().display();
    // Kept in an optional because it only comes into being through open. tree() dereferences it
    // and is valid only after SetUp succeeded.
    tree_.emplace(std::move(*t));
  }
  fs::path root() const { return scratch_.path() / "tree"; }
  fs::path outside() const { return scratch_.path() / "outside"; }
  const OutputTree& tree() const { return *tree_; }
  // A write through a planted link would show here: either the file's text changes or something
  // appears in the empty folder.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(outside() / "file"), "outside");
    EXPECT_TRUE(fs::is_empty(outside() / "dir"));
  }

  // scratch_ is declared before tree_, so tree_ is destroyed first.
  ScratchDir scratch_;
  std::optional<OutputTree> tree_;
};

TEST_P(OutputTreeTest, PathsWithALinkOrLeavingTheTreeAreRefused) {
  // a/out is a link inside the tree that points at the outside folder.
  fs::create_directory_symlink(outside() / "dir", root() / "a" / "out");
  // Each path must be refused. The list covers a link, a path through a link, a parent, an escape
  // by "..", an absolute path, a doubled slash, a "." component and the empty path. With "/f"
  // appended the empty path becomes "/f", an absolute path.
  for (const char* rel : {"a/out", "a/out/x", "..", "a/../..", "/etc", "a//b", "./a", ""}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(tree().open_dir(tree().root(), rel));
    EXPECT_FALSE(tree().store_file(tree().root(), std::string(rel) + "/f", bytes_of("x")));
  }
  // The control case: a plain path of real folders opens, and path() is the root joined with it.
  auto b = tree().open_dir(tree().root(), "a/b");
  ASSERT_TRUE(b) << b.error().io.display();
  EXPECT_EQ(b->path(), root() / "a" / "b");
  ASSERT_TRUE(tree().store_file(tree().root(), "a/b/f", bytes_of("in")));
  EXPECT_EQ(read_file(root() / "a" / "b" / "f"), "in");
  expect_outside_untouched();
}

TEST_P(OutputTreeTest, WrongKindsAreReplacedAndLinksNeverFollowed) {
  // A link where a folder belongs is replaced by a folder; one where a file belongs by the
  // file; a file where a link belongs by the link.
  fs::create_directory_symlink(outside() / "dir", root() / "a" / "d");
  // f and g both link to the outside file: f is overwritten by store_file, g by replace_file.
  fs::create_symlink(outside() / "file", root() / "a" / "f");
  fs::create_symlink(outside() / "file", root() / "a" / "g");
  std::ofstream(root() / "a" / "l") << "plain";
  // Opening a FIFO for writing blocks until a reader opens it, so this test hanging would mean
  // store_file opened the pipe instead of replacing it.
  ASSERT_EQ(::mkfifo((root() / "a" / "p").c_str(), 0666), 0);

  auto d = tree().make_dir(tree().root(), "a/d/e");
  ASSERT_TRUE(d) << d.error().io.display();
  // symlink_status looks at the entry itself, so a folder here means the link was replaced, not
  // followed.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() / "a" / "d")));
  ASSERT_TRUE(tree().store_file(tree().root(), "a/f", bytes_of("new")));
  ASSERT_TRUE(tree().replace_file(tree().root(), "a/g", bytes_of("whole")));
  ASSERT_TRUE(tree().make_link(tree().root(), "a/l", "b"));
  ASSERT_TRUE(tree().store_file(tree().root(), "a/p", bytes_of("not a pipe")));  // must not block

  EXPECT_EQ(fs::symlink_status(root() / "a" / "f").type(), fs::file_type::regular);
  EXPECT_EQ(read_file(root() / "a" / "f"), "new");
  EXPECT_EQ(read_file(root() / "a" / "g"), "whole");
  // read_symlink returns the link text exactly as given, here the relative "b".
  EXPECT_EQ(fs::read_symlink(root() / "a" / "l"), "b");
  EXPECT_EQ(read_file(root() / "a" / "p"), "not a pipe");
  expect_outside_untouched();
}

TEST_P(OutputTreeTest, FoldersAreRemovedOnlyWhenEmpty) {
  fs::create_directories(root() / "a" / "empty");
  fs::create_directories(root() / "a" / "full");
  std::ofstream(root() / "a" / "full" / "theirs") << "keep";

  // An empty folder where a file belongs is replaced by the file.
  ASSERT_TRUE(tree().store_file(tree().root(), "a/empty", bytes_of("file now")));
  EXPECT_EQ(read_file(root() / "a" / "empty"), "file now");

  // The four operations that could take away a non-empty folder: store_file, make_link, remove,
  // and begin_file through an opened "a". Each must be refused.
  for (auto op : {0, 1, 2, 3}) {
    SCOPED_TRACE(op);
    TreeResult<void> r;
    if (op == 0) r = tree().store_file(tree().root(), "a/full", bytes_of("x"));
    if (op == 1) r = tree().make_link(tree().root(), "a/full", "x");
    if (op == 2) r = tree().remove(tree().root(), "a/full");
    if (op == 3) {
      auto a = tree().open_dir(tree().root(), "a");
      ASSERT_TRUE(a);
      auto f = tree().begin_file(*a, "full");
      // Turns begin_file's pending-file result into a TreeResult<void>, so all four operations
      // share the checks below.
      r = f ? TreeResult<void>{} : std::unexpected(f.error());
    }
    ASSERT_FALSE(r);
    // foreign_folder carries the full path of the refused folder, under the root rather than
    // relative to it.
    ASSERT_TRUE(r.error().foreign_folder);
    EXPECT_EQ(*r.error().foreign_folder, root() / "a" / "full");
  }
  EXPECT_EQ(read_file(root() / "a" / "full" / "theirs"), "keep");
}

TEST_P(OutputTreeTest, PendingFilesAppearWholeAndLeaveNothingWhenDropped) {
  std::ofstream(root() / "boot.rpk") << "old";
  {
    // The pending file lives under a temporary name, and writes through fd() go there, not to
    // boot.rpk.
    auto f = tree().begin_file(tree().root(), "boot.rpk");
    ASSERT_TRUE(f);
    EXPECT_TRUE(OutputTree::is_temporary_name(f->temporary_name()));
    ASSERT_EQ(::write(f->fd(), "new!", 4), 4);
    EXPECT_EQ(read_file(root() / "boot.rpk"), "old");  // readers still get the old file
    // read_back returns the bytes written so far through fd().
    EXPECT_EQ(f->read_back(), bytes_of("new!"));
    // commit takes the pending file by move. After it, readers see the new bytes.
    ASSERT_TRUE(tree().commit(std::move(*f)));
  }
  EXPECT_EQ(read_file(root() / "boot.rpk"), "new!");
  {
    // This pending file is never committed, so it is destroyed at the end of the block. The empty
    // leftover list below shows its temporary went with it.
    auto f = tree().begin_file(tree().root(), "boot.rpk");
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f->fd(), "torn", 4), 4);
  }  // dropped: the temporary goes, the file stays
  EXPECT_EQ(read_file(root() / "boot.rpk"), "new!");
  auto left = tree().list_leftovers(tree().root());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_P(OutputTreeTest, LeftoversAreFoundByTheirTemporaryNames) {
  // Only the first two names are temporaries. The refused ones lack the leading dot, have an empty
  // name before ".tmp-", have no digits after it, or have a non-digit among them.
  for (const char* name : {".boot.rpk.tmp-123", ".manifest.json.tmp-9", "boot.rpk", ".tmp-1", "..tmp-1",
                           ".boot.rpk.tmp-", ".x.tmp-12a", ".hidden"}) {
    std::ofstream(root() / name) << "x";
  }
  auto left = tree().list_leftovers(tree().root());
  ASSERT_TRUE(left);
  // Compared as a vector, so the order counts. The listing comes in byte order of the names.
  EXPECT_EQ(*left, (std::vector<std::string>{".boot.rpk.tmp-123", ".manifest.json.tmp-9"}));
  EXPECT_EQ(OutputTree::temporary_target(".boot.rpk.tmp-123"), "boot.rpk");
  // Only the last ".tmp-N" and the leading dot are stripped. A name that is not a temporary gives
  // "".
  EXPECT_EQ(OutputTree::temporary_target(".a.tmp-1.tmp-2"), "a.tmp-1");
  EXPECT_EQ(OutputTree::temporary_target("boot.rpk"), "");
}

// The name generator gives each instance a readable suffix instead of an index.
INSTANTIATE_TEST_SUITE_P(Resolve, OutputTreeTest,
                         ::testing::Values(OutputTree::Resolve::Automatic,
                                           OutputTree::Resolve::ComponentWalk),
                         [](const auto& info) { return std::string(resolve_name(info.param)); });

}  // namespace
}  // namespace kestrand::testing_support
