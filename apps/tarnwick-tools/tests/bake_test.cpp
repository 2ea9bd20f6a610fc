// End-to-end bakes of small worlds: the whole output tree, checked file by file.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "bake/bake.hpp"
#include "bake/boot_pack.hpp"
#include "bake/bundle.hpp"
#include "bake/byte_arena.hpp"
#include "debug_text.hpp"
#include "bake_world.hpp"
#include "cli_run.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"
#include "tarnwick/manifest/catalog.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand::testing_support {
namespace {

namespace fs = std::filesystem;
namespace mf = tarnwick::manifest;
namespace dat = tarnwick::dat;

// Reads the whole file through read_file and copies it into a byte vector, so that bake output can
// be compared directly with a world's Bytes.
Bytes file_bytes(const fs::path& p) {
  const std::string s = read_file(p);
  return Bytes(s.begin(), s.end());
}

// Gives the link name a resource has under shards/<slug>/: "0x", eight uppercase hex digits, then
// ".bin". For example, 0x02000001 gives "0x02000001.bin", which is 14 characters plus the
// terminator and well inside the 32-byte buffer.
std::string id_name(std::uint32_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X.bin", id);
  return buf;
}

// A parse error is an EXPECT, not an ASSERT, so it fails the test and names the file without
// returning early.
rapidjson::Document parse_json(const fs::path& p) {
  rapidjson::Document d;
  d.Parse(read_file(p).c_str());
  EXPECT_FALSE(d.HasParseError()) << p;
  return d;
}

// Every (label, id) -> bytes of a world, in bundle order.
std::vector<std::tuple<std::string, std::uint32_t, Bytes>> resources_of(const SmallWorld& w) {
  // Labels are appended as cell, local, portal, which is their byte order, and each Files map
  // yields its ids in ascending order. The list therefore follows the bundle's label-then-id
  // order, which is the order the catalog rows are expected in.
  std::vector<std::tuple<std::string, std::uint32_t, Bytes>> out;
  for (const auto& [id, b] : w.cell) out.emplace_back("eor/cell", id, b);
  for (const auto& [id, b] : w.local) out.emplace_back("eor/local", id, b);
  for (const auto& [id, b] : w.portal) out.emplace_back("eor/portal", id, b);
  return out;
}

// Equal byte vectors collapse in the set, so a shared content counts once. In SmallWorld, portal
// 0x0E00FFFF and local 0x21000001 share bytes, and so do the two 400-byte terrains, so each pair
// stands for a single shard.
std::size_t distinct_contents(const SmallWorld& w) {
  std::set<Bytes> s;
  for (const auto& [l, id, b] : resources_of(w)) s.insert(b);
  return s.size();
}

// is_regular_file follows symlinks, so without the !is_symlink test every resource link under
// shards/<slug>/ would also be counted. This way only the content files are counted.
std::size_t count_regular_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() && !e.is_symlink();
  return n;
}

// The keys and bytes of an archive, in index order.
std::vector<std::tuple<std::string, std::uint32_t, Bytes>> archive_contents(const fs::path& p) {
  // Entries are read by index position from 0 to entry_count, not by key, so repeated keys and
  // index order show up in the result exactly as stored.
  auto reader = dat::RpkReader::open(p);
  EXPECT_TRUE(reader) << reader.error().display();
  std::vector<std::tuple<std::string, std::uint32_t, Bytes>> out;
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto e = reader->read_entry_at(i);
    auto ns = e->namespace_id();
    auto bytes = reader->read_entry_data(*e);
    EXPECT_TRUE(bytes);
    out.emplace_back(std::string(ns->as_str()), e->file_id, *bytes);
  }
  return out;
}

// SetUp writes portal.dat, cell.dat and local.dat into the scratch folder. Each test passes that
// folder to run_kestrand along with dat_args, whose paths are relative, including the output
// folder "out".
class BakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = SmallWorld::make();
    world_.write(dir());
  }
  const fs::path& dir() const { return scratch_.path(); }
  fs::path out() const { return dir() / "out"; }
  std::vector<std::string> dat_args() const {
    return {"--eor-portal", "portal.dat", "--eor-cell", "cell.dat", "--eor-local", "local.dat", "--output", "out"};
  }

  // Checks two things. The archive must hold world_.boot's keys in the same order, with each
  // entry's bytes equal to the world's file. The manifest's boot_pack record must also give the
  // url, size and SHA-256 of the boot.rpk file as it lies on disk.
  void expect_boot_pack(const rapidjson::Value& boot_pack) {
    const auto archive = archive_contents(out() / "boot.rpk");
    ASSERT_EQ(archive.size(), world_.boot.size());
    for (std::size_t i = 0; i < archive.size(); ++i) {
      const auto& [label, id, bytes] = archive[i];
      EXPECT_EQ(std::pair(label, id), world_.boot[i]) << i;
      // world_.boot names only eor/cell and eor/portal keys, so any label other than eor/cell is
      // looked up in the portal files.
      const auto& src = label == "eor/cell" ? world_.cell : world_.portal;
      EXPECT_EQ(bytes, src.at(id)) << label << " " << id;
    }
    const Bytes rpk = file_bytes(out() / "boot.rpk");
    EXPECT_STREQ(boot_pack["url"].GetString(), "boot.rpk");
    EXPECT_EQ(boot_pack["size"].GetUint64(), rpk.size());
    EXPECT_EQ(boot_pack["sha256"].GetString(), mf::sha256_hex(rpk));
  }

  ScratchDir scratch_;
  SmallWorld world_;
};

TEST_F(BakeTest, V2WritesShardsLinksCatalogsBootPackAndManifest) {
  const auto run = run_kestrand(dir(), dat_args());
  ASSERT_EQ(run.status, 0) << run.err;
  // The shard count printed is the number of distinct contents, not the number of resources, and
  // the cover count is the length of world_.boot.
  EXPECT_EQ(run.out, "kestrand: starting (manifest v2)...\nkestrand: done \u2014 manifest v2, " +
                         std::to_string(distinct_contents(world_)) + " unique shards, " +
                         std::to_string(world_.boot.size()) + " boot covers, manifest.json at \"out/manifest.json\"\n");
  EXPECT_EQ(run.err, "");

  // One regular shard file per distinct content, one link per resource resolving to it.
  EXPECT_EQ(count_regular_files(out() / "shards"), distinct_contents(world_));
  std::map<std::string, std::vector<mf::CatalogEntry>> expected_rows;
  for (const auto& [label, id, bytes] : resources_of(world_)) {
    // The shard name is the first 32 hex characters of the SHA-256. The link sits in
    // shards/<slug>/, so its target climbs one level and enters the folder named by the first two
    // of those characters. For example, a name starting "ab" gives "../ab/ab….bin".
    const std::string t = mf::sha256_hex(bytes).substr(0, 32);
    const fs::path link = out() / "shards" / mf::namespace_slug(label) / id_name(id);
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link).string(), "../" + t.substr(0, 2) + "/" + t + ".bin");
    EXPECT_EQ(file_bytes(link), bytes) << link;
    // A catalog row holds the id, the size and the first 16 raw digest bytes, which are the same
    // bytes the 32-character shard name spells in hex.
    mf::CatalogEntry row{id, bytes.size(), {}};
    const auto digest = mf::Sha256().digest(bytes);
    std::copy_n(digest.begin(), 16, row.digest_prefix.begin());
    expected_rows[label].push_back(row);
  }
  for (const auto& [label, rows] : expected_rows) {
    // Each label's catalog is read from manifest/<slug>.bin. Its rows must equal those built
    // above, in label-then-id order.
    auto decoded = mf::decode_catalog(file_bytes(out() / "manifest" / (mf::namespace_slug(label) + ".bin")));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->flags, 0);
    EXPECT_EQ(decoded->entries, rows) << label;
  }

  const auto m = parse_json(out() / "manifest.json");
  EXPECT_EQ(m["version"].GetUint(), 2u);
  // The iterations are the master_map_id values that SmallWorld::write gives each DAT: 101, 202
  // and 303.
  EXPECT_EQ(m["source"]["portal_dat_iteration"].GetUint(), 101u);
  EXPECT_EQ(m["source"]["cell_dat_iteration"].GetUint(), 202u);
  EXPECT_EQ(m["source"]["local_dat_iteration"].GetUint(), 303u);
  ASSERT_EQ(m["namespaces"].Size(), 3u);
  EXPECT_STREQ(m["namespaces"][0].GetString(), "eor/cell");
  EXPECT_STREQ(m["namespaces"][1].GetString(), "eor/local");
  EXPECT_STREQ(m["namespaces"][2].GetString(), "eor/portal");
  EXPECT_STREQ(m["shard_url_template"].GetString(), "shards/{sha256_prefix2}/{sha256}.bin");
  EXPECT_STREQ(m["catalog_url_template"].GetString(), "manifest/{namespace_slug}.bin");
  // A version 2 manifest carries no covers list; clients learn the boot keys from the catalogs
  // instead.
  EXPECT_FALSE(m["boot_pack"].HasMember("covers"));
  expect_boot_pack(m["boot_pack"]);
}

TEST_F(BakeTest, V1ListsEveryResourceAndCoversTheBootPack) {
  auto args = dat_args();
  // Here the spawn is given explicitly as "a9b4", which is also the default that world_.boot is
  // built for.
  args.insert(args.end(), {"--manifest-version", "1", "--boot-landblock", "a9b4"});
  const auto run = run_kestrand(dir(), args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("manifest v1, " + std::to_string(world_.resource_count()) + " unique shards, " +
                         std::to_string(world_.boot.size()) + " boot covers"),
            std::string::npos)
      << run.out;

  EXPECT_EQ(count_regular_files(out() / "shards"), distinct_contents(world_));
  const auto m = parse_json(out() / "manifest.json");
  const auto& shards = m["shards"];
  ASSERT_EQ(shards.MemberCount(), world_.resource_count());
  for (const auto& [label, id, bytes] : resources_of(world_)) {
    const std::string key = mf::format_shard_key(label, id);
    ASSERT_TRUE(shards.HasMember(key.c_str())) << key;
    const auto& e = shards[key.c_str()];
    const std::string h = mf::sha256_hex(bytes);
    EXPECT_EQ(e["sha256"].GetString(), h);
    EXPECT_EQ(e["size"].GetUint64(), bytes.size());
    // Version 1 shard urls use the full hash directly under shards/, with no two-character folder.
    EXPECT_EQ(e["url"].GetString(), "shards/" + h + ".bin");
    EXPECT_EQ(file_bytes(out() / e["url"].GetString()), bytes);
  }
  std::vector<std::string> covers;
  for (const auto& c : m["boot_pack"]["covers"].GetArray()) covers.emplace_back(c.GetString());
  std::vector<std::string> expected;
  for (const auto& [label, id] : world_.boot) expected.push_back(mf::format_shard_key(label, id));
  EXPECT_EQ(covers, expected);
  expect_boot_pack(m["boot_pack"]);
}

TEST_F(BakeTest, RebakeReplacesLinksRepairsShardsAndKeepsOtherFiles) {
  ASSERT_EQ(run_kestrand(dir(), dat_args()).status, 0);
  std::ofstream(out() / "notes.txt") << "keep me";
  std::map<std::uint32_t, fs::path> shards;
  for (std::uint32_t id : {0x02000001u, 0x01000001u, 0x08000001u}) {
    const fs::path link = out() / "shards" / "eor-portal" / id_name(id);
    // read_symlink returns a relative target such as "../ab/….bin"; dropping its first three
    // characters removes "../" and leaves the path below shards/.
    shards[id] = out() / "shards" / fs::read_symlink(link).relative_path().string().substr(3);
  }
  // Points one resource link at a wrong target, which the second bake must replace with a link to
  // the right shard.
  const fs::path link = out() / "shards" / "eor-portal" / id_name(0x02000001);
  fs::remove(link);
  fs::create_symlink("../elsewhere.bin", link);
  // Damage that keeps the size, damage of another size, and the right bytes with more after
  // them: only a comparison of every byte finds all three.
  struct Damage {
    std::uint32_t id;
    std::function<void(Bytes&)> apply;
  };
  const Damage damages[] = {
      {0x02000001, [](Bytes& b) { b[b.size() / 2] ^= 0x01; }},
      {0x01000001, [](Bytes& b) { b.resize(b.size() - 1); }},
      {0x08000001, [](Bytes& b) { b.push_back(0); }},
  };
  // Each shard file is rewritten in place with damaged bytes, so the link still resolves, but to
  // the wrong content.
  for (const auto& d : damages) {
    Bytes b = world_.portal.at(d.id);
    d.apply(b);
    std::ofstream(shards.at(d.id), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  // The second bake into the same folder must repair all three shards and the replaced link, and
  // must leave notes.txt alone, which shows that it does not empty the output folder.
  const auto second = run_kestrand(dir(), dat_args());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(out() / "notes.txt"), "keep me");
  EXPECT_EQ(file_bytes(link), world_.portal.at(0x02000001));
  for (const auto& d : damages) EXPECT_EQ(file_bytes(shards.at(d.id)), world_.portal.at(d.id)) << d.id;
}

TEST_F(BakeTest, OnlyPortalGivesPortalKeysAndZeroIterations) {
  ASSERT_EQ(run_kestrand(dir(), {"--eor-portal", "portal.dat", "--output", "out"}).status, 0);
  const auto m = parse_json(out() / "manifest.json");
  // Only portal.dat was given, so there is only one namespace, and the iterations of the DATs not
  // given read as 0.
  EXPECT_EQ(m["namespaces"].Size(), 1u);
  EXPECT_EQ(m["source"]["portal_dat_iteration"].GetUint(), 101u);
  EXPECT_EQ(m["source"]["cell_dat_iteration"].GetUint(), 0u);
  EXPECT_EQ(m["source"]["local_dat_iteration"].GetUint(), 0u);
  // Without cell files no walk runs: only the fixed portal files are packed.
  EXPECT_EQ(archive_contents(out() / "boot.rpk").size(), 7u);
}

// prepare is optional. It runs against the scratch folder before the bake to plant whatever the
// case needs, and expected_err is the whole of standard error.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const fs::path&)> prepare;
  std::string expected_err;
};

TEST_F(BakeTest, FailuresPrintTheirErrorLineAndLeaveNoManifest) {
  const std::vector<FailureCase> cases = {
      {"cell without portal", {"--eor-cell", "cell.dat", "--output", "out"}, nullptr,
       "Error: Validation(\"--eor-portal or --input required\")\n"},
      {"missing dat", {"--eor-portal", "nope.dat", "--output", "out"}, nullptr,
       "Error: DatOpen(\"nope.dat\", \"Failed to open file at nope.dat: No such file or directory (os error 2)\")\n"},
      {"damaged archive", {"--input", "bad.rpk", "--output", "out"},
       [](const fs::path& d) { std::ofstream(d / "bad.rpk") << std::string(30, 'x'); },
       "Error: DatOpen(\"bad.rpk\", \"Invalid magic for format: RPK\")\n"},
      {"output under a file", {"--eor-portal", "portal.dat", "--output", "plain/out"},
       [](const fs::path& d) { std::ofstream(d / "plain") << "x"; },
       "Error: Validation(\"create output dir \\\"plain/out\\\": Not a directory (os error 20)\")\n"},
      {"a folder of someone else's where boot.rpk belongs", {"--eor-portal", "portal.dat", "--output", "out"},
       [](const fs::path& d) {
         fs::create_directories(d / "out" / "boot.rpk");
         std::ofstream(d / "out" / "boot.rpk" / "theirs.txt") << "x";
       },
       "Error: Validation(\"replace \\\"out/boot.rpk\\\": it is a folder that is not empty, and the bake "
       "removes no folder's contents\")\n"},
  };
  // Removing out and plain before every case keeps what one case planted, such as a folder at
  // out/boot.rpk or a file named plain, from affecting the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    fs::remove_all(dir() / "plain");
    if (c.prepare) c.prepare(dir());
    const auto run = run_kestrand(dir(), c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.expected_err);
    // Every failure must stop the bake before manifest.json exists.
    EXPECT_FALSE(fs::exists(out() / "manifest.json"));
  }
}

TEST_F(BakeTest, FolderInPlaceOfManifestIsRefusedAndLeftAlone) {
  fs::create_directories(out() / "manifest.json");
  std::ofstream(out() / "manifest.json" / "theirs.txt") << "keep";
  const auto run = run_kestrand(dir(), dat_args());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Validation(\"replace \\\"out/manifest.json\\\": it is a folder that is not empty, and the "
            "bake removes no folder's contents\")\n");
  EXPECT_EQ(read_file(out() / "manifest.json" / "theirs.txt"), "keep");
  // Beyond refusing, the bake must leave no file named with a .manifest.json prefix behind in out.
  for (const auto& e : fs::directory_iterator(out())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".manifest.json")) << e.path();
  }
}

// Archives as input: excluded entries skipped, any labels, slugs that cannot be folders.
class ArchiveBakeTest : public ::testing::Test {
 protected:
  // Every call rewrites the same in.rpk. The bool in each tuple marks the entry as excluded, which
  // the writer records and the loader skips.
  fs::path write_archive(const std::vector<std::tuple<std::string, std::uint32_t, Bytes, bool>>& entries) {
    const auto path = scratch_.path() / "in.rpk";
    auto w = dat::RpkStreamWriter::create(path);
    EXPECT_TRUE(w);
    for (const auto& [label, id, bytes, excluded] : entries) EXPECT_TRUE(w->write_entry(label, id, 0, bytes, excluded));
    EXPECT_TRUE(std::move(*w).finish());
    return path;
  }
  // This calls the dispatch directly rather than the command line. A result that is not version 2
  // comes back as an empty BakeOutputV2, so its counts mean something only for version 2.
  ToolResult<BakeOutputV2> bake(std::uint32_t version = 2) {
    KestrandOptions o;
    o.input = scratch_.path() / "in.rpk";
    o.output = scratch_.path() / "out";
    o.manifest_version = version;
    auto r = shard_bundle_dispatch(o);
    if (!r) return std::unexpected(r.error());
    if (auto* v2 = std::get_if<BakeOutputV2>(&*r)) return *v2;
    return BakeOutputV2{};
  }
  ScratchDir scratch_;
};

TEST_F(ArchiveBakeTest, LoadsEveryEntryButExcludedOnes) {
  write_archive({{"eor/portal", 0x0E000002, text_bytes("boot"), false},
                 {"eor/portal", 0x01000001, text_bytes("skipped"), true},
                 {"custom/ns", 0x1F, text_bytes("boot"), false},
                 {"eor/cell", 0xA9B4FFFF, {}, false}});
  auto out = bake();
  ASSERT_TRUE(out) << out.error().debug();
  // The two "boot" payloads share one shard and the empty cell file is the other; the excluded
  // entry adds none.
  EXPECT_EQ(out->unique_shards, 2u);
  EXPECT_EQ(out->manifest.namespaces, (std::vector<std::string>{"custom/ns", "eor/cell", "eor/portal"}));
  EXPECT_EQ(out->manifest.source.portal_dat_iteration, 0u);
  const auto o = scratch_.path() / "out";
  EXPECT_TRUE(fs::is_symlink(o / "shards" / "custom-ns" / "0x0000001F.bin"));
  EXPECT_TRUE(fs::is_symlink(o / "shards" / "eor-portal" / "0x0E000002.bin"));
  EXPECT_FALSE(fs::exists(o / "shards" / "eor-portal" / "0x01000001.bin"));
  EXPECT_EQ(file_bytes(o / "shards" / "eor-cell" / "0xA9B4FFFF.bin"), Bytes{});
  EXPECT_EQ(out->boot_covers, 2u);  // the fixed file and the terrain file
}

TEST_F(ArchiveBakeTest, V1ShardKeysAreInTextOrderWhereOneLabelPrefixesAnother) {
  // "eor/cell" sorts before "eor/cell-old" as a label, but its keys sort after theirs, since
  // '-' comes before ':'.
  write_archive({{"eor/cell", 2, text_bytes("a"), false},
                 {"eor/cell-old", 1, text_bytes("b"), false},
                 {"eor/cell", 0xA9B4FFFF, text_bytes("c"), false},
                 {"eor/cell.v", 3, text_bytes("d"), false}});
  KestrandOptions o;
  o.input = scratch_.path() / "in.rpk";
  o.output = scratch_.path() / "out";
  o.manifest_version = 1;
  ASSERT_TRUE(shard_bundle_dispatch(o));
  const auto m = parse_json(o.output / "manifest.json");
  std::vector<std::string> keys;
  // rapidjson walks members in document order, so this checks the order in which the manifest
  // writes its keys. The '.' in "eor/cell.v" also sorts before ':', placing its key between the
  // two other labels.
  for (const auto& member : m["shards"].GetObject()) keys.emplace_back(member.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"eor/cell-old:0x00000001", "eor/cell.v:0x00000003",
                                            "eor/cell:0x00000002", "eor/cell:0xA9B4FFFF"}));
}

TEST_F(ArchiveBakeTest, EmptyArchiveStillWritesBootPackAndManifest) {
  write_archive({});
  auto out = bake();
  ASSERT_TRUE(out) << out.error().debug();
  const auto o = scratch_.path() / "out";
  // An empty archive still produces the shards and manifest folders, empty, together with boot.rpk
  // and manifest.json.
  EXPECT_TRUE(fs::is_empty(o / "shards"));
  EXPECT_TRUE(fs::is_empty(o / "manifest"));
  EXPECT_EQ(out->unique_shards, 0u);
  EXPECT_EQ(out->boot_covers, 0u);
  EXPECT_TRUE(out->manifest.namespaces.empty());
  EXPECT_EQ(fs::file_size(o / "boot.rpk"), 28u);
  EXPECT_TRUE(fs::exists(o / "manifest.json"));
}

TEST_F(ArchiveBakeTest, RefusesLabelsWhoseSlugsCollideOrEscape) {
  struct Case {
    std::vector<std::string> labels;
    std::string message;
  };
  // A slug turns '/' into '-', so "eor/portal" and "eor-portal" would share one folder, while "."
  // and ".." would name the current or parent folder.
  const std::vector<Case> cases = {
      {{"eor/portal", "eor-portal"}, "namespaces \"eor-portal\" and \"eor/portal\" share the slug \"eor-portal\""},
      {{".."}, "namespace \"..\" cannot name a folder: its slug is \"..\""},
      {{"."}, "namespace \".\" cannot name a folder: its slug is \".\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::tuple<std::string, std::uint32_t, Bytes, bool>> entries;
    for (const auto& l : c.labels) entries.emplace_back(l, 1, text_bytes(l), false);
    write_archive(entries);
    auto out = bake();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().debug(), "Validation(" + debug_str(c.message) + ")");
    // The out folder is not cleared between cases, so this checks that no case ever got as far as
    // creating the eor-portal shard folder.
    EXPECT_FALSE(fs::exists(scratch_.path() / "out" / "shards" / "eor-portal"));
  }
}

TEST(BootPack, NeighbourhoodStopsAtTheEdgesOfTheGrid) {
  using V = std::vector<std::uint32_t>;
  // The nine landblocks around the spawn come back ordered by the high byte, then the low byte,
  // each plus or minus one.
  EXPECT_EQ(spawn_neighborhood_cells(0xA9B4),
            (V{0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}));
  // At a corner, neighbours below 0x00 or above 0xFF are dropped, leaving four cells; on an edge,
  // as with 0x80FF, six remain.
  EXPECT_EQ(spawn_neighborhood_cells(0x0000), (V{0x0000, 0x0001, 0x0100, 0x0101}));
  EXPECT_EQ(spawn_neighborhood_cells(0x00FF), (V{0x00FE, 0x00FF, 0x01FE, 0x01FF}));
  EXPECT_EQ(spawn_neighborhood_cells(0x80FF), (V{0x7FFE, 0x7FFF, 0x80FE, 0x80FF, 0x81FE, 0x81FF}));
  // Only the low 16 bits count: 0xA9B4FFFF behaves as 0xFFFF, a corner, which gives four cells.
  EXPECT_EQ(spawn_neighborhood_cells(0xA9B4FFFF), (V{0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}));
}

TEST(BootPack, UnreadableLandblockInfoKeepsItsCellFilesButWalksNothing) {
  InputBundleBuilder builder;
  builder.insert("eor/cell", 0xA9B4FFFE, Bytes{1, 2, 3});  // too short to unpack
  builder.insert("eor/cell", 0x1234FFFE,
                 wg::encode_landblock_info(wg::LandblockInfo{.objects = {{.id = 0x01000001}}}));
  builder.insert("eor/portal", 0x01000001, {});
  const InputBundle bundle = std::move(builder).finish();
  // The keep set holds 0xA9B4FFFF even though the bundle never stored it, and the three-byte
  // landblock info adds no walked keys.
  const auto keep = compute_boot_keep_set(bundle, 0xA9B4);
  EXPECT_TRUE(keep.contains("eor/cell", 0xA9B4FFFE));
  EXPECT_TRUE(keep.contains("eor/cell", 0xA9B4FFFF));
  EXPECT_EQ(keep.size(), 9u + 18u);

  // Here the landblock info decodes, and its single object adds exactly one key, 0x01000001, to
  // the same base.
  const auto other = compute_boot_keep_set(bundle, 0x1234);
  EXPECT_TRUE(other.contains("eor/portal", 0x01000001));
  EXPECT_EQ(other.size(), 9u + 18u + 1u);
}

TEST(ByteArena, CopiesStayIntactAcrossStepsAndLargeCopies) {
  auto pattern = [](std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  // Each span returned by copy must stay valid across later copies and after the arena is moved.
  ByteArena arena;
  struct Kept {
    std::span<const std::uint8_t> span;
    std::size_t size;
    std::uint8_t seed;
  };
  std::vector<Kept> kept;
  std::size_t total = 0;
  auto add = [&](std::size_t size, std::uint8_t seed) {
    kept.push_back({arena.copy(pattern(size, seed)), size, seed});
    total += size;
  };
  // An empty copy returns an empty span.
  EXPECT_TRUE(arena.copy({}).empty());
  // Enough to fill the first reservation and open another, with copies too large to share
  // one in between.
  for (int i = 0; i < 20; ++i) add(std::size_t{15} << 20, static_cast<std::uint8_t>(i));
  add(std::size_t{40} << 20, 99);
  add(1, 1);
  add(std::size_t{33} << 20, 3);
  add(100, 5);
  ByteArena moved = std::move(arena);
  for (const auto& k : kept) EXPECT_TRUE(std::ranges::equal(k.span, pattern(k.size, k.seed)));
  // used() counts only the bytes copied, here the exact sum of every size added.
  EXPECT_EQ(moved.used(), total);
}

TEST(Bundle, LaterInsertWinsAndOrderIsLabelBytesThenId) {
  InputBundleBuilder builder;
  // Key (eor/portal, 2) is inserted twice, and the later Bytes{4} must replace Bytes{1}.
  builder.insert("eor/portal", 2, Bytes{1});
  builder.insert("eor/cell", 7, Bytes{2});
  builder.insert("eor/cellar", 1, Bytes{3});
  builder.insert("eor/portal", 2, Bytes{4});
  builder.insert("eor/cell", 0xFFFFFFFF, Bytes{5});
  const InputBundle b = std::move(builder).finish();
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (const auto& e : b.entries()) keys.emplace_back(b.label(e), e.file_id);
  // Labels compare by bytes, so "eor/cell" comes before "eor/cellar" as a prefix, and ids compare
  // unsigned, so 0xFFFFFFFF follows 7.
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::uint32_t>>{
                      {"eor/cell", 7}, {"eor/cell", 0xFFFFFFFF}, {"eor/cellar", 1}, {"eor/portal", 2}}));
  const auto found = b.find("eor/portal", 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(Bytes(found->begin(), found->end()), Bytes{4});
  EXPECT_FALSE(b.find("eor/portal", 3));
  EXPECT_FALSE(b.find("eor/nowhere", 2));

  const BundleSource source(b);
  EXPECT_EQ(*source.get_file_by_key({"eor/cell", 7}), Bytes{2});
  auto missing = source.get_file_by_key({"eor/cell", 0x1F});
  ASSERT_FALSE(missing);
  // The missing key's id is printed as eight uppercase hex digits after "0x", the same form used
  // in shard keys.
  EXPECT_EQ(missing.error().display(), "Other error: BundleSource: missing eor/cell:0x0000001F");
}

}  // namespace
}  // namespace kestrand::testing_support
