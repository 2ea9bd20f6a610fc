#pragma once

// The boot pack: one archive, boot.rpk, holding what a client needs to show the spawn
// area — the two cell files of each landblock around the spawn landblock, every model
// placed on them with the portal files those models need, and nine fixed portal files.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "bake/bundle.hpp"
#include "bake/output_tree.hpp"
#include "error.hpp"
#include "tarnwick/dat/walk.hpp"
#include "tarnwick/manifest/manifest.hpp"

namespace kestrand {

// The landblocks of the 3 x 3 neighbourhood of the spawn landblock (the low 16 bits of
// `boot_landblock`), without wrap-around at the edges of the 256 x 256 grid.
std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t boot_landblock);

tarnwick::dat::KeepSet compute_boot_keep_set(const InputBundle& bundle, std::uint32_t boot_landblock);

ToolResult<tarnwick::manifest::BootPack> write_boot_pack(const InputBundle& bundle,
                                                         std::uint32_t boot_landblock,
                                                         const OutputTree& tree);

}  // namespace kestrand
