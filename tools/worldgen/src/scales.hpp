#pragma once

// What the three scales hold (how many landblocks, objects, textures, sounds ... and how
// the DAT blocks are laid out), the texture formats and their shares, and the ids every
// world has whatever its scale.

#include <array>
#include <cstdint>
#include <string_view>

#include "tarnwick/worldgen/assets.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {

inline constexpr std::string_view kLabels[] = {"eor/cell", "eor/local", "eor/portal"};
inline constexpr std::string_view kFileNames[] = {"client_cell_1.dat", "client_local_English.dat",
                                           "client_portal.dat"};

// Portal files every boot pack carries. The two 0x06 ids are textures.
inline constexpr std::array<std::uint32_t, 9> kFixedPortalFiles = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6,
};
inline constexpr std::uint32_t kFixedTextures[] = {0x06005EE5, 0x06005EE6};
inline constexpr std::uint32_t kTableBase = 0x0E000000;
inline constexpr std::uint32_t kTableCount = 32;  // 0x0E000000 .. 0x0E00001F, the fixed five among them

// Texture formats: image bytes per 2 pixels, and whether a palette id follows the data.
struct TextureFormat {
  std::uint32_t code;
  std::uint32_t half_bytes_per_pixel;
  double weight;
};
inline constexpr TextureFormat kTextureFormats[] = {
    {0x31545844, 1, 0.30},  // block-compressed, 4 bits a pixel
    {0x35545844, 2, 0.25},  // block-compressed, 8 bits a pixel
    {kTextureFormatPaletted, 2, 0.20},
    {kTextureFormatPaletted2, 2, 0.05},
    {20, 6, 0.12},  // 24-bit colour
    {21, 8, 0.08},  // 32-bit colour
};

inline bool paletted(std::uint32_t format) {
  return format == kTextureFormatPaletted || format == kTextureFormatPaletted2;
}

struct ScaleParams {
  std::uint32_t side;  // landblocks per side of the square
  double ocean;        // share of landblocks with nothing on them
  double town;         // share of the others with buildings
  std::uint32_t max_objects;
  std::uint32_t max_buildings;
  std::uint32_t min_cells, max_cells;  // interior cells per building
  std::uint32_t gfx, setups, deep_chains, surfaces, surface_textures, textures, palettes;
  std::uint32_t animations, sounds, environments, layouts, string_tables;
  std::uint32_t texture_side;  // the largest texture side; others are 1/2, 1/4, 1/8 of it
  std::uint32_t max_sound_bytes;
  std::array<BlockLayout, 3> layouts_by_dat;  // cell, local, portal
};

const ScaleParams& params(WorldScale scale);

// A file id in a landblock's range of the cell DAT.
inline std::uint32_t landblock_file(std::uint32_t landblock, std::uint32_t low) {
  return (landblock << 16) | low;
}

}  // namespace tarnwick::worldgen
