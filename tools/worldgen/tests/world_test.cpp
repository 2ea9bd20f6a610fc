// The sample world: deterministic files, DATs that hold exactly the model's files, records
// that the resource library reads back as the model says, and a boot-pack list that
// follows the walk's rules.

#include "tarnwick/worldgen/world.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/dat/file_type/setup_model.hpp"
#include "tarnwick/dat/file_type/surface.hpp"
#include "tarnwick/dat/file_type/surface_texture.hpp"
#include "tarnwick/dat/file_type/texture.hpp"
#include "tarnwick/dat/landblock.hpp"
#include "tarnwick/dat/walk.hpp"

namespace tarnwick::worldgen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Unlike the writer tests' TempDir, this always uses the system temp directory.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "world_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Reads the whole file in binary, so byte-for-byte comparison of two DATs is exact.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Held through unique_ptr so the TempDir is never copied and its directory lives exactly as long
// as the model and report that describe it.
struct Written {
  TempDir dir;
  WorldModel world;
  WorldReport report;
};

// On a write error the failure is recorded without stopping the test, and the report stays
// default, so later checks fail instead of crashing.
std::unique_ptr<Written> generate(WorldScale scale, std::uint64_t seed) {
  auto w = std::make_unique<Written>();
  w->world = build_world(scale, seed);
  auto report = write_world(w->world, w->dir.path);
  EXPECT_TRUE(report.has_value()) << report.error();
  if (report) w->report = *report;
  return w;
}

// Same seed must give byte-identical files in every DAT; seed 8 must differ in each one.
TEST(World, SameSeedGivesTheSameFilesAnotherSeedOthers) {
  const auto a = generate(WorldScale::Tiny, 7);
  const auto b = generate(WorldScale::Tiny, 7);
  const auto c = generate(WorldScale::Tiny, 8);
  for (auto dat : kWorldDats) {
    const auto name = world_dat_file_name(dat);
    EXPECT_EQ(read_file(a->dir.path / name), read_file(b->dir.path / name)) << name;
    EXPECT_NE(read_file(a->dir.path / name), read_file(c->dir.path / name)) << name;
  }
}

// Every file of the model is in its DAT with the model's bytes, nothing else is, and the
// report adds up.
TEST(World, DatsHoldExactlyTheModelsFiles) {
  // Tiny and Demo are both written and fully read back; 256-byte blocks for the cell DAT and 1024
  // for the others match the writer's table.
  for (auto scale : {WorldScale::Tiny, WorldScale::Demo}) {
    SCOPED_TRACE(world_scale_name(scale));
    const auto w = generate(scale, 1);
    std::set<Bytes> distinct;
    std::size_t total = 0;
    for (std::size_t d = 0; d < kWorldDats.size(); ++d) {
      const WorldDat dat = kWorldDats[d];
      auto db = dat::DatDatabase::new_(w->dir.path / world_dat_file_name(dat));
      ASSERT_TRUE(db.has_value()) << db.error().display();
      EXPECT_EQ(db->header().block_size, dat == WorldDat::Cell ? 256u : 1024u);
      EXPECT_EQ(db->files().size(), w->world.count(dat));
      EXPECT_EQ(w->report.dats[d].files, w->world.count(dat));
      std::size_t compressed = 0;
      // Each stored id must exist in the model, and with the counts equal above, the DAT and the
      // model hold the same set of files.
      for (const auto& [id, entry] : db->files()) {
        const WorldResource* r = w->world.find({dat, id});
        ASSERT_NE(r, nullptr) << format_world_key({dat, id});
        auto bytes = db->get_file(id);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
        ASSERT_EQ(*bytes, resource_bytes(w->world, *r)) << format_world_key(r->key);
        // Bit 0 of an entry's flags marks compression and must agree with the model.
        EXPECT_EQ((entry.bit_flags & 1) != 0, r->compressed) << format_world_key(r->key);
        compressed += r->compressed ? 1 : 0;
        // Collected across all three DATs, so the set size must equal the report's cross-DAT
        // distinct count.
        distinct.insert(std::move(*bytes));
        ++total;
      }
      EXPECT_GT(compressed, 0u) << world_dat_file_name(dat);
      EXPECT_EQ(compressed, w->report.dats[d].compressed);
    }
    EXPECT_EQ(total, w->report.resources);
    EXPECT_EQ(distinct.size(), w->report.distinct_contents);
    EXPECT_LT(distinct.size(), total);  // some contents repeat under several ids
  }
}

// The records the boot-pack walk reads parse with the resource library and name exactly
// what the model says; the world uses every form the walk has to handle.
TEST(World, RecordsReadBackAsTheModelSays) {
  // Decodes each record kind with the resource library's own parsers and compares it with the
  // model, while tallying which forms appear.
  const WorldModel world = build_world(WorldScale::Demo, 1);
  std::set<std::uint32_t> hook_types;
  std::set<std::size_t> type5_lengths;
  std::set<std::uint8_t> count_forms;  // top two bits of byte 8
  std::size_t paletted = 0, plain = 0, multi = 0, empty = 0, restricted = 0, odd_stabs = 0, colour = 0;
  std::map<std::uint32_t, int> part_uses;
  for (const auto& r : world.resources) {
    const Bytes bytes = resource_bytes(world, r);
    const std::string key = format_world_key(r.key);
    switch (r.kind) {
      case ResourceKind::LandblockInfo: {
        auto info = dat::LandblockInfo::unpack(bytes);
        ASSERT_TRUE(info.has_value()) << key << " " << info.error().display();
        // The landblock is the top 16 bits of the info id, e.g. 0xA9B4FFFE gives 0xA9B4.
        const WorldLandblock* lb = world.landblock(r.key.id >> 16);
        ASSERT_NE(lb, nullptr);
        std::vector<std::uint32_t> objects, buildings;
        for (const auto& s : info->objects) objects.push_back(s.id);
        for (const auto& b : info->buildings) {
          buildings.push_back(b.model_id);
          // Counts portals with an odd number of stab entries so the odd case is known to occur.
          for (const auto& p : b.portals) odd_stabs += p.stab_list.size() % 2;
        }
        EXPECT_EQ(objects, lb->objects) << key;
        EXPECT_EQ(buildings, lb->buildings) << key;
        EXPECT_EQ(info->num_cells, lb->num_cells) << key;
        // Restriction tables must be present exactly when the model marks the landblock
        // restricted.
        EXPECT_EQ(info->restriction_tables.has_value(), lb->restrictions) << key;
        restricted += lb->restrictions ? 1 : 0;
        break;
      }
      case ResourceKind::Setup: {
        common::RecordReader reader(bytes);
        auto setup = dat::SetupModel::unpack(reader);
        ASSERT_TRUE(setup.has_value()) << key;
        EXPECT_EQ(setup->part_ids, world.setups.at(r.key.id)) << key;
        for (const auto& [k, placement] : setup->placements) {
          for (const auto& h : placement.animation_frame.hooks) {
            hook_types.insert(h.hook_type);
            if (h.hook_type == 5) type5_lengths.insert(h.data.size());
          }
        }
        // Deduplicated per setup, so a part listed twice in one setup counts once; the end check
        // needs a part shared by two setups.
        for (auto part : std::set<std::uint32_t>(setup->part_ids.begin(), setup->part_ids.end()))
          ++part_uses[part];
        break;
      }
      case ResourceKind::GfxObject: {
        auto surfaces = dat::read_gfx_obj_surfaces(bytes);
        ASSERT_TRUE(surfaces.has_value()) << key;
        EXPECT_EQ(*surfaces, world.gfx_objects.at(r.key.id).surfaces) << key;
        // Maps the top two bits of byte 8: 0b11 to 2, 0b10 to 1, 0b01 and 0b00 to 0; e.g. 0xC3
        // gives 2, 0x80 gives 1, 0x41 gives 0.
        count_forms.insert(bytes.at(8) >> 6 == 3 ? 2 : bytes.at(8) >> 6 == 2 ? 1 : 0);
        break;
      }
      case ResourceKind::Surface: {
        auto s = dat::Surface::unpack(bytes);
        ASSERT_TRUE(s.has_value()) << key;
        const WorldSurface& m = world.surfaces.at(r.key.id);
        ASSERT_EQ(s->texture_refs.has_value(), m.textured) << key;
        if (m.textured) {
          EXPECT_EQ(s->texture_refs->orig_texture_id, m.surface_texture) << key;
          EXPECT_EQ(s->texture_refs->orig_palette_id, m.palette) << key;
        }
        colour += m.textured ? 0 : 1;
        break;
      }
      case ResourceKind::SurfaceTexture: {
        auto st = dat::SurfaceTexture::unpack(bytes);
        ASSERT_TRUE(st.has_value()) << key;
        EXPECT_EQ(st->textures, world.surface_textures.at(r.key.id)) << key;
        multi += st->textures.size() > 1 ? 1 : 0;
        empty += st->textures.empty() ? 1 : 0;
        break;
      }
      case ResourceKind::Texture: {
        auto t = dat::Texture::unpack(bytes);
        ASSERT_TRUE(t.has_value()) << key << " " << t.error().display();
        EXPECT_EQ(t->default_palette_id, world.textures.at(r.key.id).palette) << key;
        (t->default_palette_id ? paletted : plain) += 1;
        break;
      }
      default:
        break;
    }
  }
  std::set<std::uint32_t> all_types;
  // Every hook type from 0 to 26 must appear, and no other.
  for (std::uint32_t t = 0; t <= 26; ++t) all_types.insert(t);
  EXPECT_EQ(hook_types, all_types);
  // Type-5 hook data must come in both 4- and 8-byte lengths and nothing else.
  EXPECT_EQ(type5_lengths, (std::set<std::size_t>{4, 8}));
  EXPECT_EQ(count_forms, (std::set<std::uint8_t>{0, 1, 2}));
  EXPECT_GT(paletted, 0u);
  EXPECT_GT(plain, 0u);
  EXPECT_GT(multi, 0u);
  EXPECT_GT(empty, 0u);
  EXPECT_GT(colour, 0u);
  EXPECT_GT(restricted, 0u);
  EXPECT_GT(odd_stabs, 0u);
  EXPECT_TRUE(std::any_of(part_uses.begin(), part_uses.end(), [](const auto& p) { return p.second > 1; }));
}

// Formats keys as text so membership checks read as the boot list prints them.
std::set<std::string> as_text(const std::vector<WorldKey>& keys) {
  std::set<std::string> out;
  for (const auto& k : keys) out.insert(format_world_key(k));
  return out;
}

TEST(World, BootListFollowsTheWalkRules) {
  const WorldModel world = build_world(WorldScale::Tiny, 1);
  const auto keys = boot_pack_keys(world, kDefaultSpawnLandblock);
  // The list must come out sorted, and every key must name a file the model has.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const auto& k : keys) EXPECT_TRUE(world.contains(k)) << format_world_key(k);
  const auto listed = as_text(keys);

  // Portal files expected in every boot list regardless of spawn.
  const std::set<std::uint32_t> fixed = {0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
                                         0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6};
  for (auto id : fixed) EXPECT_TRUE(listed.contains(format_world_key({WorldDat::Portal, id})));
  std::size_t cell_keys = 0;
  for (const auto& k : keys) {
    if (k.dat == WorldDat::Local) ADD_FAILURE() << "local files never go into a boot pack";
    if (k.dat != WorldDat::Cell) continue;
    ++cell_keys;
    const std::uint32_t lb = k.id >> 16;
    // Cell records allowed are only the two with low half 0xFFFF and 0xFFFE, on landblocks whose
    // high and low bytes each lie within one of 0xA9 and 0xB4.
    EXPECT_TRUE((k.id & 0xFFFF) == 0xFFFF || (k.id & 0xFFFF) == 0xFFFE) << format_world_key(k);
    EXPECT_LE(std::abs(static_cast<int>(lb >> 8) - 0xA9), 1);
    EXPECT_LE(std::abs(static_cast<int>(lb & 0xFF) - 0xB4), 1);
  }
  // A 3×3 block of landblocks with two records each allows at most 18 keys, so 18 means all nine
  // neighbours exist with both records.
  EXPECT_EQ(cell_keys, 18u);

  // Every model on the spawn landblock is there, with the parts of the setups it holds;
  // of the seven nested setups of the deep chain, the walk reaches the first five.
  const WorldLandblock* spawn = world.landblock(kDefaultSpawnLandblock);
  ASSERT_NE(spawn, nullptr);
  for (auto id : spawn->objects) EXPECT_TRUE(listed.contains(format_world_key({WorldDat::Portal, id})));
  // Follows the deep chain from the spawn's last object: each setup has exactly two parts and the
  // second is the next setup, giving seven links; the parts of the seventh are not read.
  std::vector<std::uint32_t> chain{spawn->objects.back()};
  while (chain.size() < 7) {
    const auto& parts = world.setups.at(chain.back());
    ASSERT_EQ(parts.size(), 2u);
    chain.push_back(parts[1]);
  }
  for (std::size_t depth = 0; depth < chain.size(); ++depth) {
    // Depths 0 to 4 must be listed and depths 5 and 6 must not.
    EXPECT_EQ(listed.contains(format_world_key({WorldDat::Portal, chain[depth]})), depth <= 4) << depth;
  }
}

TEST(World, BootListAtTheEdgeAndOutsideTheRegion) {
  const WorldModel world = build_world(WorldScale::Tiny, 1);
  // A spawn far from the region: only the fixed portal files.
  EXPECT_EQ(boot_pack_keys(world, 0x1010).size(), 9u);
  // The region's corner: four of its nine neighbours exist.
  const std::uint32_t corner = world.first_high << 8 | world.first_low;
  // The corner landblock is first_high in the high byte and first_low in the low byte; the far
  // spawn above yields just the nine fixed portal files.
  std::size_t cell_keys = 0;
  for (const auto& k : boot_pack_keys(world, corner)) cell_keys += k.dat == WorldDat::Cell ? 1 : 0;
  // Four existing neighbours with two cell records each give 8.
  EXPECT_EQ(cell_keys, 8u);
}

TEST(World, SummaryAndBootListFiles) {
  const auto w = generate(WorldScale::Tiny, 3);
  ASSERT_TRUE(write_world_summary(w->dir.path, w->world, w->report).has_value());
  const auto summary = read_file(w->dir.path / kWorldSummaryName);
  // The summary must open with the stamp line, and the stamp must change with the scale and with
  // its third argument.
  EXPECT_TRUE(summary.starts_with(world_stamp(WorldScale::Tiny, 3, 0) + "\n")) << summary;
  EXPECT_NE(summary.find(fmt::format("resources {}\n", w->report.resources)), std::string::npos) << summary;
  EXPECT_NE(world_stamp(WorldScale::Tiny, 3, 0), world_stamp(WorldScale::Demo, 3, 0));
  EXPECT_NE(world_stamp(WorldScale::Tiny, 3, 0), world_stamp(WorldScale::Tiny, 3, 5));

  const auto keys = boot_pack_keys(w->world, kDefaultSpawnLandblock);
  ASSERT_TRUE(write_boot_list(w->dir.path / kBootListName, keys).has_value());
  std::istringstream lines(read_file(w->dir.path / kBootListName));
  std::vector<std::string> got;
  // One line per key, in list order; the first is the cell record 0xA8B3FFFE, the spawn's lower
  // neighbour on both axes.
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), keys.size());
  EXPECT_EQ(got.front(), "eor/cell:0xA8B3FFFE");
  EXPECT_EQ(got.back(), format_world_key(keys.back()));
}

// An edited world differs from the unedited one in exactly the edited files, and not in
// what references what.
TEST(World, EditsChangeOnlyTheirFiles) {
  const WorldModel base = build_world(WorldScale::Demo, 1);
  // Built with 300 as the third argument; keys and their order must match the base world one for
  // one.
  const WorldModel edited = build_world(WorldScale::Demo, 1, 300);
  ASSERT_EQ(base.resources.size(), edited.resources.size());
  std::size_t changed = 0;
  std::set<ResourceKind> kinds;
  for (std::size_t i = 0; i < base.resources.size(); ++i) {
    const auto& a = base.resources[i];
    const auto& b = edited.resources[i];
    ASSERT_EQ(a.key, b.key);
    const bool differs = resource_bytes(base, a) != resource_bytes(edited, b);
    // A file's bytes differ exactly when the edited world gives it a non-zero revision, and 300
    // files differ across more than five kinds.
    EXPECT_EQ(differs, b.revision != 0) << format_world_key(a.key);
    changed += differs ? 1 : 0;
    if (differs) kinds.insert(b.kind);
  }
  EXPECT_EQ(changed, 300u);
  EXPECT_GT(kinds.size(), 5u);
  // Edits change contents but not references, so the boot list is identical.
  EXPECT_EQ(boot_pack_keys(base, kDefaultSpawnLandblock), boot_pack_keys(edited, kDefaultSpawnLandblock));
}

// The full scale is real-data sized: counted from the model, without writing 1.5 GB.
TEST(World, FullScaleHasRealDataProportions) {
  // Only the model is built; nothing is written.
  const WorldModel world = build_world(WorldScale::Full, 1);
  EXPECT_GT(world.resources.size(), 570'000u);
  EXPECT_LT(world.resources.size(), 630'000u);
  std::uint64_t texture_bytes = 0;
  std::size_t textures = 0;
  for (const auto& [id, t] : world.textures) {
    texture_bytes += t.length;
    ++textures;
  }
  // Textures must be between 2% and 5% of all resources: with 600000 resources, between 12000 and
  // 30000 textures.
  EXPECT_GT(textures * 100, world.resources.size() * 2);  // a few percent
  EXPECT_LT(textures * 100, world.resources.size() * 5);
  // Texture lengths summed from the model must fall between 1 and 1.5 billion bytes.
  EXPECT_GT(texture_bytes, 1'000'000'000u);
  EXPECT_LT(texture_bytes, 1'500'000'000u);
}

}  // namespace
}  // namespace tarnwick::worldgen
