// Bakes generated sample worlds with the built binary and checks the output against the
// generator's own account of the world: the boot pack holds exactly what the world
// places around the spawn landblock, every link leads to its resource's bytes, every
// catalog lists its namespace, and each content is stored once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "tarnwick/manifest/catalog.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace kestrand {
namespace {

namespace fs = std::filesystem;
namespace wg = tarnwick::worldgen;
namespace mf = tarnwick::manifest;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::run_kestrand;
using testing_support::RunResult;
using testing_support::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Everything one test needs, kept together so the scratch directory with its DAT files and bake
// outputs outlives each bake run; the tests compare what a bake writes against model, report and
// bytes.
struct World {
  ScratchDir dir;
  wg::WorldModel model;
  wg::WorldReport report;
  std::map<wg::WorldKey, Bytes> bytes;  // every resource, as the generator made it
};

// Writes the world's DAT files under dir/world. If writing fails, the failure is recorded without
// stopping the test and report stays default, so later counts mismatch instead of crashing. The
// bytes map is built from the model through resource_bytes, not read back from the written files.
std::unique_ptr<World> make_world(wg::WorldScale scale) {
  auto w = std::make_unique<World>();
  w->model = wg::build_world(scale, 1);
  auto report = wg::write_world(w->model, w->dir.path() / "world");
  EXPECT_TRUE(report.has_value()) << report.error();
  if (report) w->report = *report;
  for (const auto& r : w->model.resources) w->bytes.emplace(r.key, wg::resource_bytes(w->model, r));
  return w;
}

// Points the binary at the three DAT files written by make_world. Extra flags go after --output.
// out is passed as given, and the tests look for it under the scratch directory.
RunResult bake(const World& w, const std::string& out, std::vector<std::string> extra = {}) {
  const auto in = w.dir.path() / "world";
  std::vector<std::string> args = {"--eor-portal", (in / "client_portal.dat").string(),
                                   "--eor-cell",   (in / "client_cell_1.dat").string(),
                                   "--eor-local",  (in / "client_local_English.dat").string(),
                                   "--output",     out};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_kestrand(w.dir.path(), args);
}

// read_file yields a string, so bytes are turned into one for exact comparison.
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The keys of boot.rpk, each checked against the world's bytes.
std::set<std::string> boot_pack_keys(const World& w, const fs::path& out) {
  std::set<std::string> keys;
  auto reader = tarnwick::dat::RpkReader::open(out / "boot.rpk");
  if (!reader) {
    ADD_FAILURE() << reader.error().display();
    return keys;
  }
  // Walks the index by position up to the header's entry count, so every stored entry is checked,
  // including duplicates.
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    EXPECT_TRUE(entry.has_value());
    if (!entry) continue;
    auto ns = entry->namespace_id();
    EXPECT_TRUE(ns.has_value());
    if (!ns) continue;
    // Any namespace other than cell or local maps to portal; a wrong namespace then fails the
    // prefix check two lines below.
    const auto dat = ns->as_str() == "eor/cell"    ? wg::WorldDat::Cell
                     : ns->as_str() == "eor/local" ? wg::WorldDat::Local
                                                   : wg::WorldDat::Portal;
    const wg::WorldKey key{dat, entry->file_id};
    const std::string name = wg::format_world_key(key);
    // The formatted key must start with the entry's namespace up to its first colon; with no
    // colon, find gives npos and the whole name is compared.
    EXPECT_EQ(name.substr(0, name.find(':')), ns->as_str());
    auto data = reader->read_entry_data(*entry);
    EXPECT_TRUE(data.has_value()) << name;
    auto it = w.bytes.find(key);
    // A key the world lacks fails here. The bytes are compared only when the entry's data could be
    // read.
    if (it == w.bytes.end()) {
      ADD_FAILURE() << name << " is not a file of the world";
    } else if (data) {
      EXPECT_TRUE(*data == it->second) << name;
    }
    // insert reports false for a name already seen, which means one resource was stored twice in
    // the pack.
    EXPECT_TRUE(keys.insert(name).second) << name << " stored twice";
  }
  return keys;
}

// Turns the generator's boot-pack keys for this spawn into the same strings boot_pack_keys
// collects, so the two sets compare directly.
std::set<std::string> expected_boot_pack(const World& w, std::uint32_t spawn) {
  std::set<std::string> out;
  for (const auto& k : wg::boot_pack_keys(w.model, spawn)) out.insert(wg::format_world_key(k));
  return out;
}

// Links, shards and catalogs of a v2 tree against the world.
void check_v2_tree(const World& w, const fs::path& out) {
  mf::Sha256 sha;
  std::set<std::string> shard_files;
  // Only two-character folders hold content files. Their count must equal distinct_contents, so
  // each distinct content is stored exactly once.
  for (const auto& entry : fs::directory_iterator(out / "shards")) {
    const auto name = entry.path().filename().string();
    if (name.size() != 2) continue;  // a namespace's link folder
    for (const auto& shard : fs::directory_iterator(entry.path())) {
      // Contents must be real files; only the per-namespace entries may be links.
      EXPECT_TRUE(shard.is_regular_file() && !shard.is_symlink()) << shard.path();
      shard_files.insert(name + "/" + shard.path().filename().string());
    }
  }
  EXPECT_EQ(shard_files.size(), w.report.distinct_contents);

  for (auto dat : wg::kWorldDats) {
    const std::string label(wg::world_dat_label(dat));
    const auto slug = mf::namespace_slug(label);
    std::vector<mf::CatalogEntry> rows;
    // Rows are built in the map's iteration order, and the decoded catalog must hold the same rows
    // in the same order.
    for (const auto& [key, bytes] : w.bytes) {
      if (key.dat != dat) continue;
      const auto digest = sha.digest(bytes);
      // A row is the resource's id, its size and the first 16 bytes of its SHA-256.
      mf::CatalogEntry row{key.id, bytes.size(), {}};
      std::copy_n(digest.begin(), 16, row.digest_prefix.begin());
      rows.push_back(row);
      const std::string hex = mf::hex_encode_16(row.digest_prefix);
      // The link is named by the id in eight uppercase hex digits, e.g. id 0x1A gives
      // 0x0000001A.bin.
      const auto link = out / "shards" / slug / fmt::format("0x{:08X}.bin", key.id);
      std::error_code ec;
      // A failed ASSERT returns from check_v2_tree, so the checks stop at the first missing link.
      ASSERT_TRUE(fs::is_symlink(link, ec)) << link;
      // The target is relative, ../ plus the first two hex digits and then the full hex name,
      // reaching the prefix folder beside the namespace folder.
      EXPECT_EQ(fs::read_symlink(link).string(), "../" + hex.substr(0, 2) + "/" + hex + ".bin") << link;
      // read_file follows the link, so this checks that the link resolves to the resource's own
      // bytes.
      ASSERT_EQ(read_file(link), text_of(bytes)) << link;
    }
    const auto catalog_bytes = read_file(out / "manifest" / (slug + ".bin"));
    auto catalog = mf::decode_catalog(
        std::span(reinterpret_cast<const std::uint8_t*>(catalog_bytes.data()), catalog_bytes.size()));
    ASSERT_TRUE(catalog.has_value()) << label << ": " << catalog.error();
    EXPECT_TRUE(catalog->entries == rows) << label;
  }
}

// The exact last line of stdout. For version 2, 40 shards, 9 covers and out "out", it ends:
// manifest.json at "out/manifest.json".
std::string done_line(std::uint32_t version, std::size_t unique, std::size_t covers, const std::string& out) {
  return fmt::format(
      "kestrand: done — manifest v{}, {} unique shards, {} boot covers, manifest.json at \"{}\"\n", version,
      unique, covers, out + "/manifest.json");
}

TEST(WorldBake, TinyBootPackHoldsWhatTheWorldPlacesAroundTheSpawn) {
  const auto w = make_world(wg::WorldScale::Tiny);
  // The landblock number puts first_high in bits 8–15 and first_low in bits 0–7. With 0x20 and
  // 0x30 the result is 0x2030; with side 4 the far corner is 0x2333.
  const std::uint32_t corner = w->model.first_high << 8 | w->model.first_low;
  const std::uint32_t far_corner =
      (w->model.first_high + w->model.side - 1) << 8 | (w->model.first_low + w->model.side - 1);
  struct Case {
    std::uint32_t spawn;
    const char* what;
  };
  const Case cases[] = {
      {wg::kDefaultSpawnLandblock, "default spawn"},
      {corner, "corner of the world"},
      {far_corner, "far corner of the world"},
      {0x1010, "outside the world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case bakes into its own folder, e.g. spawn 0x2030 gives out-2030, so runs do not
    // overwrite one another.
    const std::string out = fmt::format("out-{:04X}", c.spawn);
    const auto r = bake(*w, out, {"--boot-landblock", fmt::format("0x{:04X}", c.spawn)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto expected = expected_boot_pack(*w, c.spawn);
    EXPECT_EQ(r.out, "kestrand: starting (manifest v2)...\n" +
                         done_line(2, w->report.distinct_contents, expected.size(), out));
    EXPECT_EQ(boot_pack_keys(*w, w->dir.path() / out), expected);
  }
}

TEST(WorldBake, TinyV2TreeAccountsForEveryResource) {
  const auto w = make_world(wg::WorldScale::Tiny);
  const auto r = bake(*w, "out");
  ASSERT_EQ(r.status, 0) << r.err;
  check_v2_tree(*w, w->dir.path() / "out");
  const auto manifest = read_file(w->dir.path() / "out" / "manifest.json");
  EXPECT_THAT(manifest, HasSubstr(R"("eor/cell",)"));
  EXPECT_THAT(manifest, HasSubstr(R"("eor/portal")"));
}

TEST(WorldBake, TinyV1StoreHoldsEveryContentOnce) {
  const auto w = make_world(wg::WorldScale::Tiny);
  const auto r = bake(*w, "out", {"--manifest-version", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = w->dir.path() / "out";
  const auto expected = expected_boot_pack(*w, wg::kDefaultSpawnLandblock);
  EXPECT_EQ(r.out,
            "kestrand: starting (manifest v1)...\n" + done_line(1, w->bytes.size(), expected.size(), "out"));
  std::size_t shards = 0;
  // The v1 store is flat: content files sit directly in shards, with no prefix folders.
  for (const auto& entry : fs::directory_iterator(out / "shards")) shards += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(shards, w->report.distinct_contents);
  for (const auto& [key, bytes] : w->bytes) {
    // Each resource is found by its full SHA-256 hex name, so equal contents resolve to the same
    // file.
    ASSERT_EQ(read_file(out / "shards" / (mf::sha256_hex(bytes) + ".bin")), text_of(bytes))
        << wg::format_world_key(key);
  }
  EXPECT_EQ(boot_pack_keys(*w, out), expected);
}

// The demo world once: a few thousand resources, the same account.
TEST(WorldBake, DemoWorldBakesWithEveryModelAroundTheSpawn) {
  const auto w = make_world(wg::WorldScale::Demo);
  const auto r = bake(*w, "out");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto expected = expected_boot_pack(*w, wg::kDefaultSpawnLandblock);
  EXPECT_EQ(r.out, "kestrand: starting (manifest v2)...\n" +
                       done_line(2, w->report.distinct_contents, expected.size(), "out"));
  EXPECT_EQ(boot_pack_keys(*w, w->dir.path() / "out"), expected);
  // The larger world goes through both the boot-pack check and the full tree check on one bake.
  check_v2_tree(*w, w->dir.path() / "out");
}

}  // namespace
}  // namespace kestrand
