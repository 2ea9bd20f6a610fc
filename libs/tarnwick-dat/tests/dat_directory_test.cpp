/*
 * Builds directory trees node by node with the test writer, points the header's root at one of
 * them and checks which file entries the database collects when it opens. Nodes are written with
 * put_node or write_block, the root is set through open_with_root, and each test compares the
 * sorted ids, the entry kept for a repeated id, or the exact error text. Child slots set to
 * kNowhere act as tripwires: the open fails with an IO error if any such slot is read, so a
 * passing test shows those slots were skipped.
 */
#include "dat_test_support.hpp"

namespace tarnwick::dat::testing {
namespace {

constexpr std::uint32_t kNowhere = 0xFFFFFF00;  // a child offset that fails if it is ever read

// The root offset is set before finish, so it goes into the file that is then opened from disk.
DatResult<DatDatabase> open_with_root(const TempDir& dir, DatWriter& w, std::uint32_t root) {
  w.set_root_offset(root);
  finish(w);
  return DatDatabase::new_(dir / "d.dat");
}

// The tests do not rely on any order from files(), so the ids are sorted before they are compared.
std::vector<std::uint32_t> ids(const DatDatabase& db) {
  std::vector<std::uint32_t> out;
  for (const auto& [id, e] : db.files()) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DatDirectory, LeafIgnoresEveryChildSlot) {
  TempDir dir;
  auto w = make_writer(dir / "d.dat");
  DatNodeSpec root;
  root.entries = {entry(1), entry(2), entry(3)};
  // Slot 0 stays unset, so the node counts as a leaf; following any of the other slots would hit
  // kNowhere and fail the open.
  for (std::size_t j = 1; j < kDatNodeSlots; ++j) root.children[j] = kNowhere;
  auto db = open_with_root(dir, w, put_node(w, root));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(ids(*db), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(DatDirectory, NonLeafFollowsSlotsZeroToCountSkippingZeros) {
  TempDir dir;
  auto w = make_writer(dir / "d.dat");
  DatNodeSpec a, c, root;
  a.entries = {entry(10)};
  c.entries = {entry(30), entry(31)};
  root.entries = {entry(1), entry(2)};  // k = 2: slots 0, 1 and 2
  root.children[0] = put_node(w, a);
  root.children[1] = 0;
  root.children[2] = put_node(w, c);
  root.children[3] = kNowhere;  // above k
  root.children[61] = kNowhere;
  auto db = open_with_root(dir, w, put_node(w, root));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(ids(*db), (std::vector<std::uint32_t>{1, 2, 10, 30, 31}));
}

TEST(DatDirectory, EntryCountBeyondTheNodeFailsOnTheFirstEntryThatDoesNotFit) {
  struct Case {
    std::uint32_t count;
    bool ok;
  };
  // With 61 entries written, a count of 61 reads them all; 62 or more runs out of node bytes on
  // the 62nd entry, and the error names that entry's first field. The all-ones count fails the
  // same way on that entry.
  for (const Case c : {Case{61, true}, Case{62, false}, Case{0xFFFFFFFF, false}}) {
    TempDir dir;
    auto w = make_writer(dir / "d.dat");
    DatNodeSpec root;
    for (std::uint32_t i = 0; i < 61; ++i) root.entries.push_back(DatEntry{i, 100 + i, i * 3, 0, i, i * 7});
    root.count = c.count;
    auto db = open_with_root(dir, w, put_node(w, root));
    if (c.ok) {
      ASSERT_TRUE(db) << db.error().display();
      ASSERT_EQ(db->files().size(), 61u);
      // Entry i = 60 was written as {60, 100 + 60, 60 * 3, 0, 60, 60 * 7}.
      EXPECT_EQ(entry_of(*db, 160), (DatFileEntry{60, 160, 180, 0, 60, 420}));
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().display(),
                "Binary read error: failed to fill whole buffer\nWhile parsing field 'bit_flags' in DatFileEntry");
    }
  }
}

TEST(DatDirectory, LastEntryInPreOrderWinsForARepeatedId) {
  // root{5} -> A{5, 6} -> AA{6, 7}; root -> B{7}. Pre-order is root, A, AA, B.
  TempDir dir;
  auto w = make_writer(dir / "d.dat");
  DatNodeSpec aa, a, b, root;
  aa.entries = {entry(6, 0xAA), entry(7, 0xAA)};
  a.entries = {entry(5, 0xA), entry(6, 0xA), entry(6, 0xA2)};  // twice in one node: the later stays
  a.children[0] = put_node(w, aa);
  b.entries = {entry(7, 0xB)};
  root.entries = {entry(5, 0x1)};
  root.children[0] = put_node(w, a);
  root.children[1] = put_node(w, b);
  auto db = open_with_root(dir, w, put_node(w, root));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(entry_of(*db, 5).size, 0xAu);   // child over parent
  EXPECT_EQ(entry_of(*db, 6).size, 0xAAu);  // grandchild over its ancestors
  EXPECT_EQ(entry_of(*db, 7).size, 0xBu);   // a later sibling's subtree comes after AA
}

TEST(DatDirectory, NodesSpreadOverSeveralBlocks) {
  for (std::uint32_t block_size : {100u, 1024u}) {
    TempDir dir;
    DatWriterOptions opt;
    opt.header.block_size = block_size;
    // The scattered layout places a node's blocks apart, so reading the 61-entry leaf has to
    // follow its block links; 1060 is the leaf's last entry, written with size 60.
    opt.layout = worldgen::BlockLayout::Scattered;
    auto w = DatWriter::create(dir / "d.dat", opt);
    ASSERT_TRUE(w);
    DatNodeSpec leaf, root;
    for (std::uint32_t i = 0; i < 61; ++i) leaf.entries.push_back(entry(1000 + i, i));
    root.entries = {entry(1)};
    root.children[0] = put_node(*w, leaf);
    auto db = open_with_root(dir, *w, put_node(*w, root));
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_EQ(db->files().size(), 62u);
    EXPECT_EQ(entry_of(*db, 1060).size, 60u);
  }
}

TEST(DatDirectory, CyclesAndSharedNodesAreCorruption) {
  // Nodes fit one 2048-byte block each, so they can be placed at known offsets.
  struct Case {
    const char* name;
    std::uint32_t root_slot0;  // index into the node offsets, or kNone
    std::uint32_t root_slot1;
    std::uint32_t child_slot0;
    std::uint32_t bad;  // the node reached twice
  };
  // kNone is any index other than 0 and 1; offset() turns it into 0, an empty slot.
  constexpr std::uint32_t kNone = 9;
  const Case cases[] = {
      {"root is its own child", 0, kNone, kNone, 0},
      {"child points back at the root", 1, kNone, 0, 0},
      {"two slots share a child", 1, 1, kNone, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto w = make_writer(dir / "d.dat", 2048);
    // Both blocks are allocated first, so their offsets are known before the nodes that point at
    // each other are encoded.
    const std::uint32_t at[2] = {*w.allocate(2048), *w.allocate(2048)};
    auto offset = [&](std::uint32_t i) { return i == kNone ? 0 : at[i]; };
    DatNodeSpec root, child;
    root.entries = {entry(1), entry(2)};
    root.children[0] = offset(c.root_slot0);
    root.children[1] = offset(c.root_slot1);
    child.entries = {entry(3)};
    child.children[0] = offset(c.child_slot0);
    ASSERT_TRUE(w.write_block(at[0], 0, worldgen::encode_dat_node(root)));
    ASSERT_TRUE(w.write_block(at[1], 0, worldgen::encode_dat_node(child)));
    auto db = open_with_root(dir, w, at[0]);
    ASSERT_FALSE(db) << c.name;
    // The error names the node found a second time: the root in the first two cases, the shared
    // child in the third.
    EXPECT_EQ(db.error().display(),
              fmt::format("Corruption detected: directory node at {:#010x} is reached more than once", at[c.bad]))
        << c.name;
  }
}

TEST(DatDirectory, NodeOutsideTheFileIsAnIoError) {
  // A kNowhere offset fails with the same IO error whether it is the root itself or a child slot
  // of a valid root.
  for (bool in_child : {false, true}) {
    TempDir dir;
    auto w = make_writer(dir / "d.dat");
    DatNodeSpec root;
    root.entries = {entry(1)};
    root.children[0] = kNowhere;
    auto db = open_with_root(dir, w, in_child ? put_node(w, root) : kNowhere);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().display(), "IO error: failed to fill whole buffer");
  }
}

}  // namespace
}  // namespace tarnwick::dat::testing
