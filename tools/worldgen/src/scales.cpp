// The numbers behind each of the three scales.

#include "scales.hpp"

namespace tarnwick::worldgen {

// The scales are built once as function-local statics on first call, so the reference stays valid.
// Full and any value outside the enum both return the full scale.
const ScaleParams& params(WorldScale scale) {
  // 5 x 5 = 25 landblocks, with 32-pixel textures at most. Each dat gets a different block layout.
  static const ScaleParams tiny{
      .side = 5,
      .ocean = 0.1,
      .town = 0.4,
      .max_objects = 6,
      .max_buildings = 2,
      .min_cells = 1,
      .max_cells = 3,
      .gfx = 40,
      .setups = 24,
      .deep_chains = 1,
      .surfaces = 36,
      .surface_textures = 24,
      .textures = 20,
      .palettes = 6,
      .animations = 6,
      .sounds = 3,
      .environments = 6,
      .layouts = 4,
      .string_tables = 20,
      .texture_side = 32,
      .max_sound_bytes = 2048,
      .layouts_by_dat = {BlockLayout::Interleaved, BlockLayout::Contiguous, BlockLayout::Scattered}};
  // 13 x 13 = 169 landblocks. The local and portal dats swap layouts compared with tiny.
  static const ScaleParams demo{
      .side = 13,
      .ocean = 0.15,
      .town = 0.25,
      .max_objects = 12,
      .max_buildings = 3,
      .min_cells = 2,
      .max_cells = 8,
      .gfx = 1200,
      .setups = 450,
      .deep_chains = 2,
      .surfaces = 900,
      .surface_textures = 600,
      .textures = 350,
      .palettes = 30,
      .animations = 150,
      .sounds = 40,
      .environments = 100,
      .layouts = 40,
      .string_tables = 300,
      .texture_side = 128,
      .max_sound_bytes = 32768,
      .layouts_by_dat = {BlockLayout::Interleaved, BlockLayout::Scattered, BlockLayout::Contiguous}};
  // 180 x 180 = 32400 landblocks. All three dats are contiguous, and sounds stay within 61440 data
  // bytes.
  static const ScaleParams full{
      .side = 180,
      .ocean = 0.15,
      .town = 0.2,
      .max_objects = 20,
      .max_buildings = 4,
      .min_cells = 2,
      .max_cells = 14,
      .gfx = 150000,
      .setups = 60000,
      .deep_chains = 10,
      .surfaces = 70000,
      .surface_textures = 45000,
      .textures = 17000,
      .palettes = 3000,
      .animations = 15000,
      .sounds = 3000,
      .environments = 10000,
      .layouts = 5000,
      .string_tables = 50000,
      .texture_side = 512,
      .max_sound_bytes = 61440,
      .layouts_by_dat = {BlockLayout::Contiguous, BlockLayout::Contiguous, BlockLayout::Contiguous}};
  switch (scale) {
    case WorldScale::Tiny:
      return tiny;
    case WorldScale::Demo:
      return demo;
    case WorldScale::Full:
      break;
  }
  return full;
}

}  // namespace tarnwick::worldgen
