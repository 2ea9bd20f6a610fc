#pragma once

// A small hand-made world for the bake's end-to-end tests: three DAT files written with the
// worldgen writer, holding one spawn landblock whose models lead through setups, gfx
// objects, surfaces, surface textures and textures, plus files the boot pack must leave out.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/worldgen/assets.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"

namespace kestrand::testing_support {

namespace wg = tarnwick::worldgen;

using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::uint32_t, Bytes>;

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes one DAT; every third file is stored compressed, the blocks scattered.
inline void write_dat(const std::filesystem::path& path, const Files& files, std::uint32_t iteration,
                      std::uint32_t block_size = 256) {
  wg::DatWriterOptions opts;
  opts.header.block_size = block_size;
  opts.header.master_map_id = iteration;
  opts.layout = wg::BlockLayout::Scattered;
  opts.node_capacity = 4;  // several directory levels even for a small world
  auto writer = wg::DatWriter::create(path, opts);
  ASSERT_TRUE(writer) << writer.error();
  int n = 0;
  for (const auto& [id, bytes] : files) {
    wg::DatEntryOptions eo;
    eo.compress = (n++ % 3 == 0) && !bytes.empty();
    auto added = writer->add_file(id, bytes, eo);
    ASSERT_TRUE(added) << added.error();
  }
  auto done = writer->finish();
  ASSERT_TRUE(done) << done.error();
}

struct SmallWorld {
  Files portal, cell, local;
  // (label, id) of every file the boot pack must hold for the default spawn 0xA9B4.
  std::vector<std::pair<std::string, std::uint32_t>> boot;

  static SmallWorld make() {
    SmallWorld w;
    auto& p = w.portal;
    // Fixed boot files (two of the nine are missing from this world).
    for (std::uint32_t id : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u, 0x4D4F544Bu,
                             0x40000000u}) {
      p[id] = text_bytes("fixed " + std::to_string(id));
    }
    // Setup 0x02000001: a gfx object and a nested setup.
    wg::SetupModel root{.id = 0x02000001, .flags = 3, .part_ids = {0x01000001, 0x02000002}};
    root.placements.push_back({0, wg::AnimationFrame{.hooks = {{.hook_type = 5, .data = {1, 1, 0, 0}}}}});
    p[0x02000001] = wg::encode_setup_model(root);
    p[0x02000002] = wg::encode_setup_model(wg::SetupModel{.id = 0x02000002, .part_ids = {0x01000002}});
    p[0x01000001] = wg::encode_gfx_object(wg::GfxObject{.surface_ids = {0x08000001, 0x08000002}});
    p[0x01000002] = wg::encode_gfx_object(
        wg::GfxObject{.surface_ids = {0x08000001}, .count_form = wg::SurfaceCountForm::FourBytes});
    p[0x08000001] = wg::encode_surface(wg::Surface::textured(0x05000001, 0x04000001));
    p[0x08000002] = wg::encode_surface(wg::Surface::colour(0xFF00FF00));
    p[0x05000001] = wg::encode_surface_texture(wg::SurfaceTexture{.id = 0x05000001, .textures = {0x06000001, 0x06000002}});
    p[0x06000001] = wg::encode_texture(wg::Texture{.id = 0x06000001, .format_raw = 20, .source_data = Bytes(600, 7)});
    p[0x06000002] = wg::encode_texture(wg::Texture{.id = 0x06000002, .format_raw = 101,
                                                    .source_data = Bytes(900, 9), .default_palette_id = 0x04000002});
    p[0x04000001] = text_bytes("palette one");
    p[0x04000002] = text_bytes("palette two");
    p[0x0E00FFFF] = text_bytes("shared content");  // same bytes as a local file
    p[0x0E00FFFE] = {};                            // empty resource

    auto& c = w.cell;
    c[0xA9B4FFFF] = Bytes(400, 0x11);  // terrain
    c[0xA9B3FFFF] = Bytes(400, 0x11);  // identical terrain next door
    c[0xA9B4FFFE] = wg::encode_landblock_info(wg::LandblockInfo{
        .id = 0xA9B4FFFE,
        .objects = {{.id = 0x02000001}},
        .buildings = {{.model_id = 0x01000002, .portals = {{.stab_list = {1, 2, 3}}}}},
    });
    c[0xA9B40100] = text_bytes("interior cell");
    c[0x0101FFFE] = wg::encode_landblock_info(wg::LandblockInfo{.objects = {{.id = 0x02000003}}});  // far away

    w.local[0x21000001] = text_bytes("shared content");
    w.local[0x31000001] = text_bytes("strings");

    w.boot = {
        {"eor/cell", 0xA9B3FFFF}, {"eor/cell", 0xA9B4FFFE},   {"eor/cell", 0xA9B4FFFF},
        {"eor/portal", 0x01000001}, {"eor/portal", 0x01000002}, {"eor/portal", 0x02000001},
        {"eor/portal", 0x02000002}, {"eor/portal", 0x04000001}, {"eor/portal", 0x04000002},
        {"eor/portal", 0x05000001}, {"eor/portal", 0x06000002}, {"eor/portal", 0x08000001},
        {"eor/portal", 0x08000002}, {"eor/portal", 0x0E000002}, {"eor/portal", 0x0E000004},
        {"eor/portal", 0x0E000007}, {"eor/portal", 0x0E00000E}, {"eor/portal", 0x0E000018},
        {"eor/portal", 0x40000000}, {"eor/portal", 0x4D4F544B},
    };
    return w;
  }

  void write(const std::filesystem::path& dir) const {
    write_dat(dir / "portal.dat", portal, 101, 1024);
    write_dat(dir / "cell.dat", cell, 202, 256);
    write_dat(dir / "local.dat", local, 303, 512);
  }

  std::size_t resource_count() const { return portal.size() + cell.size() + local.size(); }
};

// A second world over the same keys, most of them with other bytes, and a different boot
// pack: what a patch release looks like. A bake of it, then of the first world into the same
// folder, changes every kind of thing in the tree.
inline SmallWorld patched(SmallWorld w) {
  for (auto* files : {&w.portal, &w.cell, &w.local}) {
    int n = 0;
    for (auto& [id, bytes] : *files) {
      if (n++ % 4 != 3) bytes.push_back(static_cast<std::uint8_t>(0xA5 ^ id));
    }
  }
  return w;
}

}  // namespace kestrand::testing_support
