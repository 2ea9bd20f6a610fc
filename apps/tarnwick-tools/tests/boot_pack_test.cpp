// Boot packs of small worlds worked out by hand. The asset files are laid out byte by byte
// here, and each expected keep set is written out in full, so neither the generator's
// encoders nor its model of the walk stand between the rules and the test.

#include "bake/boot_pack.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bake/bundle.hpp"
#include "bake/output_tree.hpp"
#include "cli_run.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"

namespace kestrand {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::pair<std::string, std::uint32_t>;
using Keys = std::vector<Key>;

// Little-endian appends, written out by hand.
struct Le {
  Bytes out;
  Le& u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le& zeros(std::size_t n) {
    out.insert(out.end(), n, 0);
    return *this;
  }
};

// id, num_cells, objects (id + 28-byte frame), num_buildings, pack_mask 0, buildings
// (model id, frame, num_leaves, no portals).
Bytes landblock_info(const std::vector<std::uint32_t>& objects, const std::vector<std::uint32_t>& buildings) {
  Le b;
  b.u32(0).u32(0).u32(static_cast<std::uint32_t>(objects.size()));
  for (auto id : objects) b.u32(id).zeros(28);
  b.u16(static_cast<std::uint16_t>(buildings.size())).u16(0);
  for (auto id : buildings) b.u32(id).zeros(28).u32(0).u32(0);
  return b.out;
}

// id, flags 0, the part ids, then empty tables, zero scalars and spheres, no optional ids.
Bytes setup(std::uint32_t id, const std::vector<std::uint32_t>& parts) {
  Le b;
  b.u32(id).u32(0).u32(static_cast<std::uint32_t>(parts.size()));
  for (auto p : parts) b.u32(p);
  b.u32(0).u32(0).u32(0);  // locations_1, locations_2, placements
  b.u32(0).u32(0);         // cyl_spheres, spheres
  b.zeros(16 + 16 + 16);   // scalars, sphere_1, sphere_2
  b.u32(0);                // lights
  b.zeros(20);             // optional ids
  return b.out;
}

// Eight unread bytes, a one-byte count, the surface ids.
Bytes gfx_object(const std::vector<std::uint32_t>& surfaces) {
  Le b;
  b.zeros(8);
  b.out.push_back(static_cast<std::uint8_t>(surfaces.size()));
  for (auto s : surfaces) b.u32(s);
  return b.out;
}

Bytes textured_surface(std::uint32_t surface_texture, std::uint32_t palette) {
  return Le{}.u32(0x2).u32(surface_texture).u32(palette).u32(0).u32(0).u32(0).out;
}

Bytes colour_surface() {
  return Le{}.u32(0x1).u32(0xFF00FF00).u32(0).u32(0).u32(0).out;
}

// id, unknown int, one unknown byte, then the count and the ids at odd offsets.
Bytes surface_texture(const std::vector<std::uint32_t>& textures) {
  Le b;
  b.u32(0).u32(0);
  b.out.push_back(0);
  b.u32(static_cast<std::uint32_t>(textures.size()));
  for (auto t : textures) b.u32(t);
  return b.out;
}

// Format 41 carries a default palette id after the image bytes.
Bytes paletted_texture(std::uint32_t palette) {
  return Le{}.u32(0).u32(0).u32(1).u32(1).u32(41).u32(2).u16(0xABCD).u32(palette).out;
}

struct World {
  std::map<std::uint32_t, Bytes> cell, portal;

  InputBundle bundle() const {
    InputBundleBuilder b;
    for (const auto& [id, bytes] : cell) b.insert("eor/cell", id, bytes);
    for (const auto& [id, bytes] : portal) b.insert("eor/portal", id, bytes);
    return std::move(b).finish();
  }
};

// What every keep set for spawn 0xA9B4 holds before any walk: the nine fixed portal files
// and the two cell files of each of the nine landblocks around the spawn.
Keys keys_before_walks() {
  Keys k;
  for (std::uint32_t lb : {0xA8B3u, 0xA8B4u, 0xA8B5u, 0xA9B3u, 0xA9B4u, 0xA9B5u, 0xAAB3u, 0xAAB4u, 0xAAB5u}) {
    k.emplace_back("eor/cell", lb << 16 | 0xFFFE);
    k.emplace_back("eor/cell", lb << 16 | 0xFFFF);
  }
  for (std::uint32_t id : {0x06005EE5u, 0x06005EE6u, 0x0E000002u, 0x0E000004u, 0x0E000007u, 0x0E00000Eu,
                           0x0E000018u, 0x40000000u, 0x4D4F544Bu}) {
    k.emplace_back("eor/portal", id);
  }
  return k;
}

Keys sorted(Keys k) {
  std::sort(k.begin(), k.end());
  return k;
}

Keys keep_set_of(const World& w, std::uint32_t spawn) {
  const InputBundle bundle = w.bundle();
  const auto keep = compute_boot_keep_set(bundle, spawn);  // the keys' labels live in it
  Keys out;
  for (const auto& key : keep.keys()) out.emplace_back(key.ns, key.file_id);
  return sorted(out);
}

TEST(BootPackByHand, KeepSetsOfSmallWorlds) {
  struct Case {
    const char* name;
    World world;
    std::vector<std::uint32_t> walked;  // the portal keys the walks add
  };
  const Case cases[] =
      {
          {"an object and a building, each a chain of five setups",
           // The walk adds setups met at depths 0 to 4 and stops before the gfx objects at
           // depth 5: objects and buildings alike start at depth 0.
           {.cell = {{0xA9B4FFFE, landblock_info({0x02000011}, {0x02000001})}},
            .portal =
                {
                    {0x02000011, setup(0x02000011, {0x02000012})},
                    {0x02000012, setup(0x02000012, {0x02000013})},
                    {0x02000013, setup(0x02000013, {0x02000014})},
                    {0x02000014, setup(0x02000014, {0x02000015})},
                    {0x02000015, setup(0x02000015, {0x01000016})},
                    {0x01000016, gfx_object({0x08000017})},
                    {0x02000001, setup(0x02000001, {0x02000002})},
                    {0x02000002, setup(0x02000002, {0x02000003})},
                    {0x02000003, setup(0x02000003, {0x02000004})},
                    {0x02000004, setup(0x02000004, {0x02000005})},
                    {0x02000005, setup(0x02000005, {0x01000006})},
                    {0x01000006, gfx_object({0x08000007})},
                }},
           {0x02000011, 0x02000012, 0x02000013, 0x02000014, 0x02000015, 0x02000001, 0x02000002, 0x02000003,
            0x02000004, 0x02000005}},
          {"objects are walked before buildings, and the first visit decides how deep",
           // The object reaches setup 4 at depth 1, so its gfx object (depth 3) is kept; had the
           // building's chain come first, setup 4 would sit at depth 3 and the gfx object at 5.
           {.cell = {{0xA9B4FFFE, landblock_info({0x02000020}, {0x02000001})}},
            .portal =
                {
                    {0x02000020, setup(0x02000020, {0x02000004})},
                    {0x02000001, setup(0x02000001, {0x02000002})},
                    {0x02000002, setup(0x02000002, {0x02000003})},
                    {0x02000003, setup(0x02000003, {0x02000004})},
                    {0x02000004, setup(0x02000004, {0x02000005})},
                    {0x02000005, setup(0x02000005, {0x01000006})},
                    {0x01000006, gfx_object({0x08000007})},
                }},
           {0x02000020, 0x02000004, 0x02000005, 0x01000006, 0x08000007, 0x02000001, 0x02000002, 0x02000003}},
          {"materials of a gfx object in a corner of the neighbourhood; a landblock outside is not walked",
           {.cell = {{0xAAB5FFFE, landblock_info({0x01000030}, {})},
                     {0xA7B4FFFE, landblock_info({0x01000040}, {})},
                     {0xA9B4FFFF, Bytes(64, 0x11)}},
            .portal =
                {
                    {0x01000030, gfx_object({0x08000031, 0x08000034})},
                    {0x08000031, textured_surface(0x05000032, 0x04000033)},
                    {0x08000034, colour_surface()},
                    // Only the last texture of a surface texture is followed.
                    {0x05000032, surface_texture({0x06000035, 0x06000036})},
                    {0x06000035, paletted_texture(0x04000099)},
                    {0x06000036, paletted_texture(0x04000037)},
                    {0x01000040, gfx_object({0x08000034})},
                }},
           {0x01000030, 0x08000031, 0x04000033, 0x05000032, 0x06000036, 0x04000037, 0x08000034}},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys want = keys_before_walks();
    for (auto id : c.walked) want.emplace_back("eor/portal", id);
    EXPECT_EQ(keep_set_of(c.world, 0xA9B4), sorted(want));
  }
}

TEST(BootPackByHand, ArchiveHoldsTheKeptResourcesTheBundleHasInKeyOrder) {
  const World world{
      .cell = {{0xA9B4FFFE, landblock_info({0x01000030}, {})},
               {0xA9B4FFFF, Bytes(64, 0x11)},
               {0xA9B40100, Bytes{1}},   // an interior cell: never kept
               {0xA7B4FFFF, Bytes{2}}},  // terrain outside the neighbourhood
      .portal = {{0x01000030, gfx_object({0x08000034, 0x08000031})},
                 {0x08000034, colour_surface()},
                 {0x0E000004, Bytes{3}},   // a fixed file
                 {0x0E000005, Bytes{4}}},  // not fixed, not named by anything
  };
  testing_support::ScratchDir dir;
  auto tree = OutputTree::open(dir.path());
  ASSERT_TRUE(tree) << tree.error().display();
  auto boot = write_boot_pack(world.bundle(), 0xA9B4, *tree);
  ASSERT_TRUE(boot) << boot.error().debug();
  // Cell keys first, then portal keys, each by id; the missing 0x08000031 is left out.
  const std::vector<std::string> covers = {
      "eor/cell:0xA9B4FFFE",   "eor/cell:0xA9B4FFFF",   "eor/portal:0x01000030",
      "eor/portal:0x08000034", "eor/portal:0x0E000004",
  };
  EXPECT_EQ(boot->covers, covers);

  auto reader = tarnwick::dat::RpkReader::open(dir.path() / "boot.rpk");
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->header().entry_count, covers.size());
  EXPECT_EQ(reader->get_file_in_namespace("eor/portal", 0x0E000004).value(), Bytes{3});
  EXPECT_EQ(reader->get_file_in_namespace("eor/portal", 0x01000030).value(), world.portal.at(0x01000030));
}

}  // namespace
}  // namespace kestrand
