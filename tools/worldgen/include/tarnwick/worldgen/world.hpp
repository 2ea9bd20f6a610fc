#pragma once

// A sample world: the three DAT files a bake reads, generated from a seed at one of three
// scales, plus the list of what a boot pack for a given spawn landblock must hold.
//
// The world is first built as a model — which landblocks exist and what stands on them,
// which setup holds which parts, which surfaces a gfx object uses, and so on down to the
// palettes — and then written file by file. The bytes of each file come from the model
// and a generator seeded by the world seed and the file's key, so the same seed and scale
// always give the same files, and writing streams: only the model stays in memory.
//
// The landblocks form a square of the 256 x 256 grid around landblock 0xA9B4. Each has a
// terrain file (id (L << 16) | 0xFFFF) and a landblock info ((L << 16) | 0xFFFE) in the
// cell DAT, and landblocks with buildings have interior cells ((L << 16) | 0x0100 + i).
// The portal DAT holds gfx objects (0x01), setups (0x02) nested a few levels and sharing
// parts, animations (0x03), palettes (0x04), surface textures (0x05), textures (0x06),
// surfaces (0x08), sounds (0x0A), environments (0x0D), tables (0x0E) and the other files a
// boot pack always carries; the local DAT holds layouts (0x21) and string tables (0x31).
// Some contents repeat under several ids (ocean terrain, copied textures and string
// tables), and some entries are stored compressed.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick/worldgen/assets.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"

namespace tarnwick::worldgen {

// Changes whenever the same seed and scale start giving other files, so that a cached
// world written by an older generator is made again.
inline constexpr std::uint32_t kWorldFormat = 1;

inline constexpr std::uint32_t kDefaultSpawnLandblock = 0xA9B4;

enum class WorldScale {
  Tiny,  // a few hundred resources, for tests
  Demo,  // a few thousand
  Full,  // about 600,000 resources and 1.5 GB
};

std::optional<WorldScale> parse_world_scale(std::string_view text);
std::string_view world_scale_name(WorldScale scale);

// The three inputs, in the byte order of their namespace labels.
enum class WorldDat : std::uint8_t { Cell, Local, Portal };

inline constexpr std::array<WorldDat, 3> kWorldDats = {WorldDat::Cell, WorldDat::Local, WorldDat::Portal};

std::string_view world_dat_label(WorldDat dat);      // "eor/cell", "eor/local", "eor/portal"
std::string_view world_dat_file_name(WorldDat dat);  // "client_cell_1.dat", ...

struct WorldKey {
  WorldDat dat = WorldDat::Portal;
  std::uint32_t id = 0;

  friend auto operator<=>(const WorldKey&, const WorldKey&) = default;
};

// "eor/portal:0x0600127D".
std::string format_world_key(const WorldKey& key);

enum class ResourceKind : std::uint8_t {
  Terrain,
  LandblockInfo,
  InteriorCell,
  GfxObject,
  Setup,
  Animation,
  Palette,
  SurfaceTexture,
  Texture,
  Surface,
  Sound,
  Environment,
  Table,      // the 0x0E000000 tables
  BootExtra,  // 0x4D4F544B and 0x40000000
  Layout,
  StringTable,
};

struct WorldResource {
  WorldKey key;
  ResourceKind kind = ResourceKind::Table;
  // Whose content this file carries: its own id, or the id of the file it is a byte-for-
  // byte copy of. Ocean terrain carries a small variant number instead.
  std::uint32_t content = 0;
  bool compressed = false;
  // Non-zero for files an edit changed: same key, kind and references, other bytes.
  std::uint8_t revision = 0;
};

struct WorldLandblock {
  std::uint32_t id = 0;  // the 16-bit landblock number
  bool ocean = false;
  std::uint32_t num_cells = 0;           // interior cells 0x0100 .. 0x0100 + num_cells - 1
  std::vector<std::uint32_t> objects;    // placed model ids, in stored order
  std::vector<std::uint32_t> buildings;  // building model ids, in stored order
  bool restrictions = false;             // a restriction table follows the buildings
};

struct WorldGfxObject {
  std::vector<std::uint32_t> surfaces;
  SurfaceCountForm count_form = SurfaceCountForm::Shortest;
};

struct WorldSurface {
  bool textured = false;
  std::uint32_t surface_texture = 0;  // textured only
  std::uint32_t palette = 0;          // textured only; 0 for none
};

struct WorldTexture {
  std::uint32_t content = 0;  // own id, or the texture whose bytes this one repeats
  std::uint32_t format = 0;
  std::optional<std::uint32_t> palette;  // stored for formats 41 and 101
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t length = 0;  // bytes of image data
};

struct WorldModel {
  WorldScale scale = WorldScale::Tiny;
  std::uint64_t seed = 0;
  std::uint32_t edits = 0;
  // The landblocks are those with high byte in [first_high, first_high + side) and low
  // byte in [first_low, first_low + side), row by row.
  std::uint32_t first_high = 0;
  std::uint32_t first_low = 0;
  std::uint32_t side = 0;
  std::vector<WorldLandblock> landblocks;

  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> setups;  // id -> part ids
  std::unordered_map<std::uint32_t, WorldGfxObject> gfx_objects;
  std::unordered_map<std::uint32_t, WorldSurface> surfaces;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> surface_textures;  // id -> texture ids
  std::unordered_map<std::uint32_t, WorldTexture> textures;

  // Every file of the three DATs, sorted by key.
  std::vector<WorldResource> resources;

  const WorldLandblock* landblock(std::uint32_t id) const;
  const WorldResource* find(const WorldKey& key) const;
  bool contains(const WorldKey& key) const { return find(key) != nullptr; }
  std::size_t count(WorldDat dat) const;
};

// Builds the model; nothing is written. `edits` files, picked by the seed, get other
// contents — the same world after a patch that changed that many assets. Which files
// reference which stays the same, and so does the boot-pack list.
WorldModel build_world(WorldScale scale, std::uint64_t seed, std::uint32_t edits = 0);

// The exact bytes of one file of the world (decompressed).
std::vector<std::uint8_t> resource_bytes(const WorldModel& world, const WorldResource& resource);

// What a boot pack for `spawn_landblock` must hold, in bundle order (cell, local, portal;
// each by id): the nine fixed portal files; the terrain and landblock info of each
// landblock of the 3 x 3 neighbourhood; and, for every model placed on those landblocks
// (objects first, then buildings, landblock by landblock), the model and every portal file
// it leads to — parts of setups (down to four levels below the placed model, the first
// visit of a setup deciding how deep it is followed), surfaces of gfx objects, the palette
// and surface texture of a textured surface, the last texture of a surface texture and the
// palette of a paletted texture. Keys the world does not hold are left out. Computed from
// the model alone.
std::vector<WorldKey> boot_pack_keys(const WorldModel& world, std::uint32_t spawn_landblock);

struct DatFileReport {
  WorldDat dat = WorldDat::Portal;
  std::size_t files = 0;
  std::size_t compressed = 0;
  std::uint64_t content_bytes = 0;  // decompressed sizes, summed
  std::uint64_t file_bytes = 0;     // length of the DAT file
};

struct WorldReport {
  std::array<DatFileReport, 3> dats;  // in kWorldDats order
  std::size_t resources = 0;
  std::size_t distinct_contents = 0;
  std::uint64_t content_bytes = 0;
};

// Writes the three DAT files into `dir` (created if missing), one file at a time.
WriteResult<WorldReport> write_world(const WorldModel& world, const std::filesystem::path& dir);

// The first line of the summary file written beside a finished world; a cached world is
// reused only when its summary starts with the same line.
std::string world_stamp(WorldScale scale, std::uint64_t seed, std::uint32_t edits);
inline constexpr std::string_view kWorldSummaryName = "world.txt";
inline constexpr std::string_view kBootListName = "boot_pack.txt";

// "world.txt": the stamp, then one "name value" line per figure. Written last, through a
// temporary file, so that its presence marks a complete world.
WriteResult<void> write_world_summary(const std::filesystem::path& dir, const WorldModel& world,
                                      const WorldReport& report);

// One format_world_key line per key.
WriteResult<void> write_boot_list(const std::filesystem::path& path, std::span<const WorldKey> keys);

}  // namespace tarnwick::worldgen
