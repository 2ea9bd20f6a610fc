/*
 * Builds a seeded world model, turns each of its resources into file bytes on demand, and picks
 * the boot pack's keys by walking the model out from the spawn landblocks. It then writes the
 * three DAT files and the texts beside them. Builder fills a WorldModel in a fixed order and sorts
 * its resources by key, which find's binary search needs. resource_bytes seeds one Rng per
 * resource from the world seed, dat, content id and revision, so files can be made in any order,
 * and equal content gives equal bytes. write_world shuffles each dat's files, hands them to a
 * DatWriter and tallies a WorldReport that write_world_summary prints.
 */
#include "tarnwick/worldgen/world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <unordered_set>

namespace tarnwick::worldgen {

namespace {

// xoshiro256** seeded through splitmix64: fast, and the same numbers on every platform,
// which the standard distributions do not promise.
class Rng {
 public:
  // Each state word takes the next splitmix64 output, with seed advanced in place between them.
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) s = splitmix(seed);
  }

  std::uint64_t next() {
    // The output comes from the old s_[1]; the xors and rotation that follow advance all four
    // words.
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  // Returns the high 32 bits of one draw.
  std::uint32_t u32() { return static_cast<std::uint32_t>(next() >> 32); }
  // 0 .. n-1; n > 0.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
  // lo .. hi inclusive.
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
  // The top 53 bits times 2^-53 give a double in [0, 1), never 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Since unit() is in [0, 1), chance(0) is always false and chance(1) always true.
  bool chance(double p) { return unit() < p; }
  // Scales unit() onto lo..hi with one draw.
  float real(float lo, float hi) { return lo + static_cast<float>(unit()) * (hi - lo); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // Uniform index into v; v must not be empty.
    return v[below(static_cast<std::uint32_t>(v.size()))];
  }
  // Each 8 bytes take one draw, low byte first. A tail of 1 to 7 bytes takes one more draw's low
  // bytes, so 10 bytes use two draws.
  void fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = next();
      for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    if (i < out.size()) {
      const std::uint64_t v = next();
      for (int b = 0; i < out.size(); ++i, ++b) out[i] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }

  static std::uint64_t splitmix(std::uint64_t& x) {
    // Advances the caller's x by a fixed odd step, so the next call gives a new value, then
    // scrambles the sum.
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::array<std::uint64_t, 4> s_{};
};

// Folds a purpose tag into the world seed, giving the model, edits, file order and dat options
// separate streams.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t x = a ^ (b * 0x9E3779B97F4A7C15ull);
  return Rng::splitmix(x);
}

// A generator for one file's bytes: the same key always gives the same numbers, whatever
// order the files are written in.
Rng file_rng(std::uint64_t seed, const WorldResource& r) {
  // The key packs revision from bit 40 up, the dat in bits 32 to 39, and the content id below. The
  // content, not the file id, decides the bytes, so resources with the same content, dat and
  // revision come out identical.
  return Rng(mix(
      seed, (std::uint64_t{r.revision} << 40) | (static_cast<std::uint64_t>(r.key.dat) << 32) | r.content));
}

// Indexed by WorldDat's value in the order cell, local, portal.
constexpr std::string_view kLabels[] = {"eor/cell", "eor/local", "eor/portal"};
constexpr std::string_view kFileNames[] = {"client_cell_1.dat", "client_local_English.dat",
                                           "client_portal.dat"};

// Portal files every boot pack carries. The two 0x06 ids are textures.
constexpr std::array<std::uint32_t, 9> kFixedPortalFiles = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6,
};
// Also listed in kFixedPortalFiles, which keeps IdSpace from handing these ids out.
constexpr std::uint32_t kFixedTextures[] = {0x06005EE5, 0x06005EE6};
constexpr std::uint32_t kTableBase = 0x0E000000;
constexpr std::uint32_t kTableCount = 32;  // 0x0E000000 .. 0x0E00001F, the fixed five among them

// Texture formats: image bytes per 2 pixels, and whether a palette id follows the data.
struct TextureFormat {
  std::uint32_t code;
  // Bytes per two pixels, so half-byte formats count in whole numbers: 1 means half a byte a
  // pixel.
  std::uint32_t half_bytes_per_pixel;
  // This is the share of new textures; the six weights add up to 1.0.
  double weight;
};
constexpr TextureFormat kTextureFormats[] = {
    {0x31545844, 1, 0.30},  // block-compressed, 4 bits a pixel
    {0x35545844, 2, 0.25},  // block-compressed, 8 bits a pixel
    {kTextureFormatPaletted, 2, 0.20},
    {kTextureFormatPaletted2, 2, 0.05},
    {20, 6, 0.12},  // 24-bit colour
    {21, 8, 0.08},  // 32-bit colour
};

// These are the only formats whose textures get a palette id in new_texture.
bool paletted(std::uint32_t format) {
  return format == kTextureFormatPaletted || format == kTextureFormatPaletted2;
}

struct ScaleParams {
  std::uint32_t side;  // landblocks per side of the square
  double ocean;        // share of landblocks with nothing on them
  double town;         // share of the others with buildings
  // Upper bound on objects per land landblock; the 3x3 block around spawn gets at least 3.
  std::uint32_t max_objects;
  // A town gets 1 to max_buildings buildings.
  std::uint32_t max_buildings;
  std::uint32_t min_cells, max_cells;  // interior cells per building
  std::uint32_t gfx, setups, deep_chains, surfaces, surface_textures, textures, palettes;
  std::uint32_t animations, sounds, environments, layouts, string_tables;
  std::uint32_t texture_side;  // the largest texture side; others are 1/2, 1/4, 1/8 of it
  // Sounds hold max_sound_bytes/32 to max_sound_bytes/2 samples of 2 bytes each.
  std::uint32_t max_sound_bytes;
  std::array<BlockLayout, 3> layouts_by_dat;  // cell, local, portal
};

// The scales are built once as function-local statics on first call, so the returned reference
// stays valid. Full and any unknown value both give the full scale.
const ScaleParams& params(WorldScale scale) {
  // 5 x 5 = 25 landblocks, textures of at most 32 pixels a side, and a different block layout for
  // each dat.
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
  // 13 x 13 = 169 landblocks, with textures of at most 128 pixels a side.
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
  // 180 x 180 = 32400 landblocks, with every dat laid out contiguously.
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

// Hands out ids of one kind in ascending order with small gaps, as real id spaces have,
// never one of the fixed portal ids.
class IdSpace {
 public:
  explicit IdSpace(std::uint32_t first) : next_(first) {}
  // Skips past fixed portal ids, so the texture and table ranges never reuse them. Each call draws
  // one or two numbers.
  std::uint32_t take(Rng& rng) {
    while (std::find(kFixedPortalFiles.begin(), kFixedPortalFiles.end(), next_) != kFixedPortalFiles.end())
      ++next_;
    const std::uint32_t id = next_;
    // The step is 1, or with 20% chance 1 to 3, so ids rise strictly; 0x06000001 may be followed
    // by 0x06000002 or by 0x06000004.
    next_ += 1 + (rng.chance(0.2) ? rng.below(3) : 0);
    return id;
  }

 private:
  std::uint32_t next_;
};

// Puts a 16-bit landblock id in the high half: 0x1234 with 0xFFFE gives 0x1234FFFE.
std::uint32_t landblock_file(std::uint32_t landblock, std::uint32_t low) {
  return (landblock << 16) | low;
}

// Chance that a file of this kind is stored compressed.
double compress_share(ResourceKind kind, std::uint32_t size_hint) {
  // Textures of 8192 bytes or more, sounds and boot extras are never compressed. Unlisted kinds,
  // such as palettes, surfaces and terrain, get 5%.
  switch (kind) {
    case ResourceKind::LandblockInfo:
      return 0.2;
    case ResourceKind::InteriorCell:
    case ResourceKind::Layout:
    case ResourceKind::StringTable:
      return 0.3;
    case ResourceKind::Setup:
    case ResourceKind::Environment:
      return 0.15;
    case ResourceKind::GfxObject:
    case ResourceKind::Animation:
      return 0.1;
    case ResourceKind::Table:
      return 0.5;
    case ResourceKind::Texture:
      return size_hint < 8192 ? 0.05 : 0.0;
    case ResourceKind::Sound:
    case ResourceKind::BootExtra:
      return 0.0;
    default:
      return 0.05;
  }
}

// Fills one WorldModel from a single Rng, so the order of steps and draws fixes the result for a
// seed. The id lists kept below are what later steps pick from.
class Builder {
 public:
  Builder(WorldModel& w, const ScaleParams& p, std::uint64_t seed)
      : w_(w), p_(p), rng_(mix(seed, 0x6D6F64656Cull)) {}

  // Textures pick palettes, surfaces pick surface textures, gfx objects pick surfaces, setups pick
  // gfx objects, and landblocks pick from all of these. The closing sort is what
  // WorldModel::find's binary search needs.
  void build() {
    portal_graph();
    portal_others();
    landblocks();
    local();
    std::sort(w_.resources.begin(), w_.resources.end(),
              [](const WorldResource& a, const WorldResource& b) { return a.key < b.key; });
  }

 private:
  void add(WorldDat dat, std::uint32_t id, ResourceKind kind, std::uint32_t content,
           std::uint32_t size_hint = 0) {
    // One draw per resource for the compressed flag, so any added resource shifts every later
    // choice.
    w_.resources.push_back({{dat, id}, kind, content, rng_.chance(compress_share(kind, size_hint))});
  }
  void add(WorldDat dat, std::uint32_t id, ResourceKind kind) { add(dat, id, kind, id); }

  // Returns an id with no model entry, in the 0xFF sub-range of kind top. For example, top 0x08
  // and a draw of 0x1234 give 0x08FF1234, far above what IdSpaces reach at these scales.
  std::uint32_t dangling(std::uint32_t top) { return (top << 24) | 0x00FF0000 | rng_.below(0x10000); }

  void portal_graph() {
    IdSpace palette_ids(0x04000001), texture_ids(0x06000001), stex_ids(0x05000001), surface_ids(0x08000001),
        gfx_ids(0x01000001), setup_ids(0x02000001);

    for (std::uint32_t i = 0; i < p_.palettes; ++i) {
      const std::uint32_t id = palette_ids.take(rng_);
      palettes_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::Palette);
    }

    for (std::uint32_t i = 0; i < p_.textures; ++i) {
      const std::uint32_t id = texture_ids.take(rng_);
      WorldTexture t;
      // This needs a texture already made. Later ids copy a whole earlier record, content
      // included, in 6% of cases.
      if (!textures_.empty() && rng_.chance(0.06)) {
        t = w_.textures.at(rng_.pick(textures_));  // the same bytes under a second id
      } else {
        t = new_texture(id, p_.texture_side);
      }
      w_.textures.emplace(id, t);
      textures_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::Texture, t.content, t.length);
    }
    // 32*32 pixels at 8 half-bytes a pixel is 4096 bytes. These textures stay out of textures_, so
    // no surface texture lists them.
    for (std::uint32_t id : kFixedTextures) {
      WorldTexture t{
          .content = id, .format = 21, .palette = {}, .width = 32, .height = 32, .length = 32 * 32 * 4};
      w_.textures.emplace(id, t);
      add(WorldDat::Portal, id, ResourceKind::Texture, id, t.length);
    }

    for (std::uint32_t i = 0; i < p_.surface_textures; ++i) {
      const std::uint32_t id = stex_ids.take(rng_);
      std::vector<std::uint32_t> list;
      const double r = rng_.unit();
      // 1% of lists are empty, 15% hold 2 to 4 textures and the rest one.
      const std::uint32_t n = r < 0.01 ? 0 : r < 0.16 ? rng_.range(2, 4) : 1;
      for (std::uint32_t k = 0; k < n; ++k) list.push_back(rng_.pick(textures_));
      w_.surface_textures.emplace(id, std::move(list));
      stexs_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::SurfaceTexture);
    }

    for (std::uint32_t i = 0; i < p_.surfaces; ++i) {
      const std::uint32_t id = surface_ids.take(rng_);
      WorldSurface s;
      // A quarter of surfaces stay plain colour; a palette of 0 means none.
      if (rng_.chance(0.75)) {
        s.textured = true;
        s.surface_texture = rng_.pick(stexs_);
        s.palette = rng_.chance(0.35) ? rng_.pick(palettes_) : 0;
      }
      w_.surfaces.emplace(id, s);
      surfaces_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::Surface);
    }

    for (std::uint32_t i = 0; i < p_.gfx; ++i) {
      const std::uint32_t id = gfx_ids.take(rng_);
      WorldGfxObject g;
      const double r = rng_.unit();
      // 0.5% of gfx objects get 128 to 200 surfaces, 4.5% get 7 to 40, and the rest get 1 to 6.
      const std::uint32_t n = r < 0.005  ? rng_.range(128, 200)
                              : r < 0.05 ? rng_.range(7, 40)
                                         : rng_.range(1, 6);
      for (std::uint32_t k = 0; k < n; ++k) {
        // 0.5% of entries are dangling surface ids.
        g.surfaces.push_back(rng_.chance(0.005) ? dangling(0x08) : rng_.pick(surfaces_));
      }
      const double f = rng_.unit();
      // The count form is chosen apart from the list length, so a short list may use a wider form.
      g.count_form = f < 0.85   ? SurfaceCountForm::Shortest
                     : f < 0.95 ? SurfaceCountForm::TwoBytes
                                : SurfaceCountForm::FourBytes;
      add_gfx(id, std::move(g));
    }
    // Two models that every scale places on the spawn landblock: the four-byte count form,
    // and a list long enough for the two-byte form by itself.
    {
      WorldGfxObject four{.surfaces = {}, .count_form = SurfaceCountForm::FourBytes};
      for (int k = 0; k < 5; ++k) four.surfaces.push_back(rng_.pick(surfaces_));
      // These come after every regular gfx id and enter gfx_ too, so other models can pick them.
      showcase_.push_back(gfx_ids.take(rng_));
      add_gfx(showcase_.back(), std::move(four));
      WorldGfxObject wide;
      for (int k = 0; k < 130; ++k) wide.surfaces.push_back(rng_.pick(surfaces_));
      showcase_.push_back(gfx_ids.take(rng_));
      add_gfx(showcase_.back(), std::move(wide));
    }

    // Setups in three levels: parts of a level-n setup are gfx objects and setups of
    // lower levels, so these nest at most three deep and share parts freely.
    for (std::uint32_t i = 0; i < p_.setups; ++i) {
      const std::uint32_t id = setup_ids.take(rng_);
      const double r = rng_.unit();
      // The first setup is always level 0, and level 2 only appears once level 1 exists, so every
      // pick below has a non-empty list. Otherwise the split is 60%, 30% and 10%.
      const int level = r < 0.6 || level0_.empty() ? 0 : r < 0.9 || level1_.empty() ? 1 : 2;
      std::vector<std::uint32_t> parts;
      if (level == 0) {
        const std::uint32_t n = rng_.range(1, 8);
        for (std::uint32_t k = 0; k < n; ++k)
          parts.push_back(rng_.chance(0.02) ? dangling(0x01) : rng_.pick(gfx_));
        level0_.push_back(id);
      } else if (level == 1) {
        const std::uint32_t n = rng_.range(2, 10);
        for (std::uint32_t k = 0; k < n; ++k)
          parts.push_back(rng_.chance(0.5) ? rng_.pick(level0_) : rng_.pick(gfx_));
        level1_.push_back(id);
      } else {
        const std::uint32_t n = rng_.range(2, 8);
        for (std::uint32_t k = 0; k < n; ++k) {
          const double q = rng_.unit();
          parts.push_back(q < 0.4 ? rng_.pick(level1_) : q < 0.7 ? rng_.pick(level0_) : rng_.pick(gfx_));
        }
        level2_.push_back(id);
      }
      w_.setups.emplace(id, std::move(parts));
      add(WorldDat::Portal, id, ResourceKind::Setup);
    }

    // A few chains of seven nested setups, deeper than a walk follows.
    for (std::uint32_t c = 0; c < p_.deep_chains; ++c) {
      std::vector<std::uint32_t> chain;
      // Chain setup k holds a gfx object and setup k+1; the last holds only a gfx object.
      for (int k = 0; k < 7; ++k) chain.push_back(setup_ids.take(rng_));
      for (std::size_t k = 0; k < chain.size(); ++k) {
        std::vector<std::uint32_t> parts{rng_.pick(gfx_)};
        if (k + 1 < chain.size()) parts.push_back(chain[k + 1]);
        w_.setups.emplace(chain[k], std::move(parts));
        add(WorldDat::Portal, chain[k], ResourceKind::Setup);
      }
      // Chain setups stay out of all_setups_ and buildings_, so landblocks reach them only through
      // these heads.
      chains_.push_back(chain.front());
    }
    all_setups_ = level0_;
    all_setups_.insert(all_setups_.end(), level1_.begin(), level1_.end());
    all_setups_.insert(all_setups_.end(), level2_.begin(), level2_.end());
    buildings_ = level1_;
    buildings_.insert(buildings_.end(), level2_.begin(), level2_.end());
    // Falls back to level 0 when no level-1 or level-2 setup exists.
    if (buildings_.empty()) buildings_ = level0_;
  }

  void add_gfx(std::uint32_t id, WorldGfxObject g) {
    w_.gfx_objects.emplace(id, std::move(g));
    gfx_.push_back(id);
    add(WorldDat::Portal, id, ResourceKind::GfxObject);
  }

  WorldTexture new_texture(std::uint32_t id, std::uint32_t max_side) {
    // Weighted pick: r drops by each weight until it falls below one. r = 0.6 passes 0.30 and 0.25
    // and lands on the first paletted format; rounding leftovers keep the last format.
    double r = rng_.unit();
    const TextureFormat* format = &kTextureFormats[0];
    for (const auto& f : kTextureFormats) {
      format = &f;
      if (r < f.weight) break;
      r -= f.weight;
    }
    const double s = rng_.unit();
    // With max_side 128, 20% of sides are 16, 35% are 32, 35% are 64 and 10% are 128.
    const std::uint32_t side = s < 0.2    ? max_side / 8
                               : s < 0.55 ? max_side / 4
                               : s < 0.9  ? max_side / 2
                                          : max_side;
    WorldTexture t;
    t.content = id;
    t.format = format->code;
    t.width = side;
    t.height = rng_.chance(0.2) ? side / 2 : side;
    // For example, 64x32 in the 1-half-byte format gives 64*32*1/2 = 1024 bytes.
    t.length = t.width * t.height * format->half_bytes_per_pixel / 2;
    if (paletted(t.format)) {
      const double p = rng_.unit();
      // Paletted textures get 0 in 1% of cases and a dangling id in 1%; the rest pick from
      // palettes_.
      t.palette = p < 0.01 ? 0 : p < 0.02 ? dangling(0x04) : rng_.pick(palettes_);
    }
    return t;
  }

  void portal_others() {
    IdSpace animation_ids(0x03000001), sound_ids(0x0A000001), environment_ids(0x0D000001);
    for (std::uint32_t i = 0; i < p_.animations; ++i)
      add(WorldDat::Portal, animation_ids.take(rng_), ResourceKind::Animation);
    for (std::uint32_t i = 0; i < p_.sounds; ++i)
      add(WorldDat::Portal, sound_ids.take(rng_), ResourceKind::Sound);
    for (std::uint32_t i = 0; i < p_.environments; ++i) {
      add(WorldDat::Portal, environment_ids.take(rng_), ResourceKind::Environment);
    }
    // Tables and boot extras take fixed ids rather than IdSpace ones, including the fixed five
    // tables.
    for (std::uint32_t i = 0; i < kTableCount; ++i)
      add(WorldDat::Portal, kTableBase + i, ResourceKind::Table);
    add(WorldDat::Portal, 0x4D4F544B, ResourceKind::BootExtra);
    add(WorldDat::Portal, 0x40000000, ResourceKind::BootExtra);
  }

  // Returns a setup in 70% of cases, otherwise any gfx object, showcase ones included.
  std::uint32_t placed_model() { return rng_.chance(0.7) ? rng_.pick(all_setups_) : rng_.pick(gfx_); }

  void landblocks() {
    const std::uint32_t side = p_.side;
    const auto start = [&](std::uint32_t centre) {
      // Clamps centre - side/2 into 0..256-side: with side 13, centre 2 gives 0 and centre 100
      // gives 94.
      return std::clamp<std::int64_t>(static_cast<std::int64_t>(centre) - side / 2, 0, 256 - side);
    };
    w_.side = side;
    w_.first_high = static_cast<std::uint32_t>(start(kDefaultSpawnLandblock >> 8));
    w_.first_low = static_cast<std::uint32_t>(start(kDefaultSpawnLandblock & 0xFF));
    w_.landblocks.reserve(std::size_t{side} * side);
    // Row-major with the high byte outer, matching the index in WorldModel::landblock.
    for (std::uint32_t hi = w_.first_high; hi < w_.first_high + side; ++hi) {
      for (std::uint32_t lo = w_.first_low; lo < w_.first_low + side; ++lo) {
        WorldLandblock lb;
        lb.id = (hi << 8) | lo;
        const int dh = static_cast<int>(hi) - static_cast<int>(kDefaultSpawnLandblock >> 8);
        const int dl = static_cast<int>(lo) - static_cast<int>(kDefaultSpawnLandblock & 0xFF);
        // The 3x3 block around spawn is never ocean, always a town, and gets at least 3 objects.
        // The short-circuits skip draws there.
        const bool near = std::abs(dh) <= 1 && std::abs(dl) <= 1;
        lb.ocean = !near && rng_.chance(p_.ocean);
        const bool town = near || (!lb.ocean && rng_.chance(p_.town));
        if (!lb.ocean) {
          const std::uint32_t n = rng_.range(near ? 3 : 0, p_.max_objects);
          for (std::uint32_t k = 0; k < n; ++k) lb.objects.push_back(placed_model());
        }
        if (town) {
          const std::uint32_t n = rng_.range(1, p_.max_buildings);
          for (std::uint32_t k = 0; k < n; ++k) {
            lb.buildings.push_back(rng_.chance(0.6) ? rng_.pick(gfx_) : rng_.pick(buildings_));
            lb.num_cells += rng_.range(p_.min_cells, p_.max_cells);
          }
          lb.restrictions = rng_.chance(0.3);
        }
        // The spawn landblock always carries both showcase models and the first chain, which needs
        // deep_chains of at least 1.
        if (dh == 0 && dl == 0) {
          lb.objects.insert(lb.objects.end(), showcase_.begin(), showcase_.end());
          lb.objects.push_back(chains_.front());
        } else if (!lb.ocean && rng_.chance(0.02)) {
          lb.objects.push_back(rng_.pick(chains_));
        }

        // Open water looks the same everywhere: three variants, each stored many times.
        const std::uint32_t terrain = lb.ocean ? rng_.below(3) : landblock_file(lb.id, 0xFFFF);
        // Ocean content 0 to 2 is below 16, which terrain_bytes treats as ocean. Land content is
        // its own file id.
        add(WorldDat::Cell, landblock_file(lb.id, 0xFFFF), ResourceKind::Terrain, terrain);
        add(WorldDat::Cell, landblock_file(lb.id, 0xFFFE), ResourceKind::LandblockInfo);
        // Interior cells take ids 0x0100 upward, one per cell summed over buildings.
        for (std::uint32_t c = 0; c < lb.num_cells; ++c) {
          add(WorldDat::Cell, landblock_file(lb.id, 0x0100 + c), ResourceKind::InteriorCell);
        }
        w_.landblocks.push_back(std::move(lb));
      }
    }
  }

  void local() {
    IdSpace layout_ids(0x21000001), string_ids(0x31000001);
    for (std::uint32_t i = 0; i < p_.layouts; ++i)
      add(WorldDat::Local, layout_ids.take(rng_), ResourceKind::Layout);
    std::vector<std::uint32_t> tables;
    for (std::uint32_t i = 0; i < p_.string_tables; ++i) {
      const std::uint32_t id = string_ids.take(rng_);
      // 5% of later tables reuse an earlier table's content. Only tables with their own content
      // become candidates.
      const std::uint32_t content = !tables.empty() && rng_.chance(0.05) ? rng_.pick(tables) : id;
      if (content == id) tables.push_back(id);
      add(WorldDat::Local, id, ResourceKind::StringTable, content);
    }
  }

  WorldModel& w_;
  const ScaleParams& p_;
  Rng rng_;
  std::vector<std::uint32_t> palettes_, textures_, stexs_, surfaces_, gfx_, showcase_;
  std::vector<std::uint32_t> level0_, level1_, level2_, chains_, all_setups_, buildings_;
};

// ---- File contents ---------------------------------------------------------------------

Quaternion rotation(Rng& r) {
  // Returns a unit quaternion from the half-angle cosine and sine of a random angle in [0, 2π).
  const float a = r.real(0, 2 * std::numbers::pi_v<float>);
  return Quaternion{std::cos(a / 2), 0, 0, std::sin(a / 2)};
}

Frame placement(Rng& r, float extent) {
  // Picks x and y in 0..extent and z in -10..60.
  return Frame{Vector3{r.real(0, extent), r.real(0, extent), r.real(-10, 60)}, rotation(r)};
}

Vector3 small_vector(Rng& r) {
  return Vector3{r.real(-2, 2), r.real(-2, 2), r.real(-2, 2)};
}

// Writes a header word, 81 u16 terrain words, 81 height bytes and a zero byte.
std::vector<std::uint8_t> terrain_bytes(Rng& r, std::uint32_t content, std::uint32_t revision) {
  RecordBytes out;
  // Land content is a file id of at least 0xFFFF, so only the ocean variants 0 to 2 fall below 16.
  const bool ocean = content < 16;
  // Ocean output uses no random values, so writing revision here is what makes an edited ocean
  // file differ from an unedited one.
  out.u32(ocean ? revision : r.below(4));
  for (int i = 0; i < 81; ++i)
    out.u16(static_cast<std::uint16_t>(ocean ? 0x0044 + content : r.below(32) << 2));
  const float base = r.real(0, 120);
  for (int i = 0; i < 81; ++i) {
    // A base of 0..120, plus a sine ripple of ±20 and 0..8 of noise, clamped to a byte. With base
    // 100 and i = 5, that is about 120 plus noise.
    const float h = ocean ? 0.0f : base + 20.0f * std::sin(static_cast<float>(i) * 0.3f) + r.real(0, 8);
    out.u8(static_cast<std::uint8_t>(std::clamp(h, 0.0f, 255.0f)));
  }
  out.u8(0);
  return out.take();
}

// Turns one WorldLandblock into a LandblockInfo record: objects and buildings become placed
// entries within 192 units. Each building gets 0 to 3 portals, each portal 0 to 5 stab entries.
std::vector<std::uint8_t> landblock_info_bytes(Rng& r, const WorldLandblock& lb) {
  LandblockInfo info;
  info.id = landblock_file(lb.id, 0xFFFE);
  info.num_cells = lb.num_cells;
  for (std::uint32_t id : lb.objects) info.objects.push_back(Stab{id, placement(r, 192)});
  for (std::uint32_t id : lb.buildings) {
    BuildInfo b{.model_id = id, .frame = placement(r, 192), .num_leaves = r.range(1, 12), .portals = {}};
    const std::uint32_t portals = r.below(4);
    for (std::uint32_t k = 0; k < portals; ++k) {
      PortalInternal p{.flags = static_cast<std::uint16_t>(r.below(4)),
                       .other_cell_id = static_cast<std::uint16_t>(0x0100 + r.below(lb.num_cells + 1)),
                       .other_portal_id = static_cast<std::uint16_t>(r.below(8)),
                       .stab_list = {}};
      const std::uint32_t stabs = r.below(6);  // odd and even lengths
      for (std::uint32_t s = 0; s < stabs; ++s)
        p.stab_list.push_back(static_cast<std::uint16_t>(r.below(64)));
      b.portals.push_back(std::move(p));
    }
    info.buildings.push_back(std::move(b));
  }
  // Bit 0 mirrors lb.restrictions and bit 1 is set in 20% of cases; the restriction list below
  // exists only with bit 0.
  info.pack_mask = static_cast<std::uint16_t>((lb.restrictions ? 1 : 0) | (r.chance(0.2) ? 0x2 : 0));
  if (lb.restrictions) {
    const std::uint32_t n = r.range(1, 6);
    // 1 to 6 entries, each keyed 0x7F000000 plus 0 to 63 with a random value.
    for (std::uint32_t k = 0; k < n; ++k) info.restrictions.emplace_back(0x7F000000 | r.below(64), r.u32());
    info.bucket_size = 8;
  }
  return encode_landblock_info(info);
}

// Writes a cell header, then its surface, portal and visible-cell lists, then 0 to 6 statics. The
// counts are written before the lists they size.
std::vector<std::uint8_t> interior_cell_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t surfaces = r.range(1, 6), portals = r.range(1, 4), visible = r.range(2, 20),
                      statics = r.below(7);
  // The third word is 0x0D000001 plus 0 to 63, drawn without reference to the model's
  // environments.
  out.u32(id).u32(r.below(4)).u32(0x0D000001 + r.below(64));
  // The surface count (1 to 6) and portal count (1 to 4) fit a byte; visible cells (2 to 20) take
  // a u16.
  out.u8(static_cast<std::uint8_t>(surfaces))
      .u8(static_cast<std::uint8_t>(portals))
      .u16(static_cast<std::uint16_t>(visible));
  for (std::uint32_t k = 0; k < surfaces; ++k) out.u16(static_cast<std::uint16_t>(r.below(0x2000)));
  out.u16(static_cast<std::uint16_t>(r.below(16)));
  put_frame(out, placement(r, 192));
  // Each portal is four u16: flags 0 to 3, a portal number 0 to 7, a cell 0x0100 to 0x011F, and 0.
  for (std::uint32_t k = 0; k < portals; ++k)
    out.u16(static_cast<std::uint16_t>(r.below(4)))
        .u16(static_cast<std::uint16_t>(r.below(8)))
        .u16(static_cast<std::uint16_t>(0x0100 + r.below(32)))
        .u16(0);
  for (std::uint32_t k = 0; k < visible; ++k) out.u16(static_cast<std::uint16_t>(0x0100 + r.below(48)));
  out.u32(statics);
  for (std::uint32_t k = 0; k < statics; ++k) {
    // Each static is an id in 0x02000001..0x02001000 and a frame within 20 units.
    out.u32(0x02000001 + r.below(4096));
    put_frame(out, placement(r, 20));
  }
  return out.take();
}

// Draws hook type 5 in a quarter of cases, otherwise 0 to 26, where 5 can come up again. Type 5
// gets three bytes, and the third byte's 0x80 bit is set in half of them.
AnimationHook hook(Rng& r) {
  AnimationHook h;
  h.hook_type = r.chance(0.25) ? 5 : r.below(27);
  h.header_word = r.below(3);
  if (h.hook_type == 5) {
    // One byte, then a uint16 whose bit 15 announces a second uint16.
    h.data = {static_cast<std::uint8_t>(r.below(256)), static_cast<std::uint8_t>(r.below(256)),
              static_cast<std::uint8_t>(r.chance(0.5) ? 0x80 | r.below(128) : r.below(128))};
  }
  // Pads with random bytes up to the length hook_data_length gives; with no length it adds
  // nothing.
  const auto need = hook_data_length(h.hook_type, h.data).value_or(0);
  while (h.data.size() < need) h.data.push_back(static_cast<std::uint8_t>(r.below(256)));
  return h;
}

// Builds a SetupModel around the model's part list, with one part word and unit scale per part. It
// also adds 0 to 2 and 0 to 1 location entries, 1 to 3 placement frames keyed from 0x65, spheres,
// lights, and animation-range optional ids.
std::vector<std::uint8_t> setup_bytes(Rng& r, std::uint32_t id, const std::vector<std::uint32_t>& parts) {
  SetupModel s;
  s.id = id;
  s.flags = r.below(4) | (r.chance(0.2) ? 0x8 : 0);
  s.part_ids = parts;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // A quarter of part words are 0xFFFFFFFF; the rest are the part's own index.
    s.part_words.push_back(r.below(4) == 0 ? 0xFFFFFFFF : static_cast<std::uint32_t>(k));
    s.part_vectors.push_back(Vector3{1, 1, 1});
  }
  const auto locations = [&](auto& table, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
      table.emplace_back(
          k, LocationType{r.below(static_cast<std::uint32_t>(parts.size()) + 1), placement(r, 2)});
    }
  };
  locations(s.locations_1, r.below(3));
  locations(s.locations_2, r.below(2));
  const std::uint32_t placements = r.range(1, 3);
  for (std::uint32_t k = 0; k < placements; ++k) {
    AnimationFrame f;
    // One frame per part in each placement, with 0 to 3 hooks.
    for (std::size_t p = 0; p < parts.size(); ++p) f.frames.push_back(Frame{small_vector(r), rotation(r)});
    const std::uint32_t hooks = r.below(4);
    for (std::uint32_t h = 0; h < hooks; ++h) f.hooks.push_back(hook(r));
    s.placements.emplace_back(0x65 + k, std::move(f));
  }
  for (std::uint32_t k = r.below(3); k > 0; --k)
    s.cyl_spheres.push_back(CylSphere{small_vector(r), r.real(0.1f, 3), r.real(0.5f, 4)});
  for (std::uint32_t k = r.below(4); k > 0; --k)
    s.spheres.push_back(Sphere{small_vector(r), r.real(0.1f, 5)});
  // Three floats stored as their bit patterns, then 0 or 1.
  s.scalars = {std::bit_cast<std::uint32_t>(r.real(0.5f, 3)), std::bit_cast<std::uint32_t>(r.real(0.1f, 2)),
               std::bit_cast<std::uint32_t>(r.real(0.1f, 2)), r.below(2)};
  s.sphere_1 = Sphere{small_vector(r), r.real(0.5f, 6)};
  s.sphere_2 = Sphere{small_vector(r), r.real(0.5f, 6)};
  for (std::uint32_t k = r.below(3); k > 0; --k) {
    s.lights.emplace_back(
        k, LightInfo{placement(r, 2), 0xFF000000 | r.u32() >> 8, r.below(100), r.below(50), r.below(90)});
  }
  // Each optional slot holds an id from 0x03000001 in 30% of cases, otherwise 0.
  for (auto& o : s.optional_ids) o = r.chance(0.3) ? 0x03000001 + r.below(4096) : 0;
  return encode_setup_model(s);
}

// The leading 8 bytes hold the id and then flags 0 to 7, both low byte first. The model's surface
// list and count form follow. The mesh goes in trailing: 4 to 40 vertices, each with position,
// normal (0,0,1) and texture coordinates.
std::vector<std::uint8_t> gfx_bytes(Rng& r, std::uint32_t id, const WorldGfxObject& g) {
  GfxObject out;
  const std::uint32_t flags = r.below(8);
  for (int b = 0; b < 4; ++b) {
    out.leading[b] = static_cast<std::uint8_t>(id >> (8 * b));
    out.leading[4 + b] = static_cast<std::uint8_t>(flags >> (8 * b));
  }
  out.surface_ids = g.surfaces;
  out.count_form = g.count_form;
  RecordBytes mesh;
  const std::uint32_t vertices = r.range(4, 40);
  mesh.u32(vertices);
  for (std::uint32_t v = 0; v < vertices; ++v) {
    put_vector3(mesh, small_vector(r));
    put_vector3(mesh, Vector3{0, 0, 1});
    mesh.f32(r.real(0, 1)).f32(r.real(0, 1));
  }
  // Makes half as many triangles as vertices, so 10 vertices give 5 triangles.
  const std::uint32_t polygons = vertices / 2;
  mesh.u16(static_cast<std::uint16_t>(polygons));
  for (std::uint32_t p = 0; p < polygons; ++p) {
    // The surface index stays below the surface count, or is 0 when the list is empty.
    mesh.u8(3).u8(0).u16(static_cast<std::uint16_t>(
        r.below(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(g.surfaces.size())))));
    for (int k = 0; k < 3; ++k) mesh.u16(static_cast<std::uint16_t>(r.below(vertices)));
  }
  out.trailing = mesh.take();
  return encode_gfx_object(out);
}

// Writes id, flags 0 to 3, part and frame counts, then frames*parts frames; 3 parts and 4 frames
// give 12.
std::vector<std::uint8_t> animation_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t parts = r.range(1, 10), frames = r.range(2, 20);
  out.u32(id).u32(r.below(4)).u32(parts).u32(frames);
  for (std::uint32_t f = 0; f < frames * parts; ++f) put_frame(out, Frame{small_vector(r), rotation(r)});
  return out.take();
}

std::vector<std::uint8_t> palette_bytes(Rng& r, std::uint32_t id) {
  // The ten entries weight the sizes: 256 gets 40%, 512 20%, 1024 10% and 2048 30%.
  static constexpr std::uint32_t kSizes[] = {256, 256, 256, 256, 512, 512, 1024, 2048, 2048, 2048};
  RecordBytes out;
  const std::uint32_t n = kSizes[r.below(10)];
  out.u32(id).u32(n);
  std::uint32_t colour = r.u32();
  for (std::uint32_t k = 0; k < n; ++k) {
    // A new base colour every 16 entries, stepping 0x010101 per entry within 24 bits. Entry 17 is
    // base + 17*0x010101.
    if (k % 16 == 0) colour = r.u32();
    out.u32(0xFF000000 | ((colour + k * 0x010101) & 0xFFFFFF));
  }
  return out.take();
}

// Image data that compresses a little, like real block-compressed pixels: random, with
// runs where a neighbouring block repeats.
void image_data(Rng& r, std::vector<std::uint8_t>& data) {
  r.fill(data);
  // Each later 64-byte block copies the block before it in 3 of 8 cases, so copies can run on. A
  // tail shorter than 64 bytes keeps its random bytes.
  for (std::size_t at = 64; at + 64 <= data.size(); at += 64) {
    if (r.below(8) < 3)
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at - 64), 64,
                  data.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// The header id is the content, so a texture that reuses another's content also carries that
// texture's id.
std::vector<std::uint8_t> texture_bytes(Rng& r, const WorldTexture& t) {
  Texture out;
  out.id = t.content;
  out.unknown = r.below(4);
  out.width = t.width;
  out.height = t.height;
  out.format_raw = t.format;
  out.source_data.resize(t.length);
  image_data(r, out.source_data);
  out.default_palette_id = t.palette;
  return encode_texture(out);
}

std::vector<std::uint8_t> surface_bytes(Rng& r, const WorldSurface& s) {
  static constexpr std::uint32_t kTextured[] = {0x2, 0x4, 0x6, 0x12, 0x102};
  static constexpr std::uint32_t kColour[] = {0x1, 0x8, 0x9, 0x0};
  Surface out = s.textured ? Surface::textured(s.surface_texture, s.palette)
                           : Surface::colour(0xFF000000 | r.u32() >> 8);
  out.surface_type = s.textured ? kTextured[r.below(5)] : kColour[r.below(4)];
  // Translucency is 0 in 80% of cases and luminosity 0 in 90%; diffuse is 0.6..1. All three are
  // stored as float bit patterns.
  out.translucency = std::bit_cast<std::uint32_t>(r.chance(0.8) ? 0.0f : r.real(0, 1));
  out.luminosity = std::bit_cast<std::uint32_t>(r.chance(0.9) ? 0.0f : r.real(0, 1));
  out.diffuse = std::bit_cast<std::uint32_t>(r.real(0.6f, 1));
  return encode_surface(out);
}

std::vector<std::uint8_t> surface_texture_bytes(Rng& r, std::uint32_t id,
                                                const std::vector<std::uint32_t>& list) {
  // Gives the surface texture a random 16-bit value, a 0-or-1 byte, and the model's texture list
  // unchanged.
  return encode_surface_texture(SurfaceTexture{id, r.below(1 << 16), static_cast<std::uint8_t>(r.below(2)), list});
}

std::vector<std::uint8_t> sound_bytes(Rng& r, std::uint32_t id, std::uint32_t max_bytes) {
  // With max_bytes 2048 this gives 64 to 1024 samples, so the data below never exceeds max_bytes.
  const std::uint32_t samples = r.range(max_bytes / 32, max_bytes / 2);
  RecordBytes out;
  // The 18 is the byte count of the seven format fields that follow: four u16 and two u32, in the
  // order u16, u16, u32, u32, u16, u16, u16.
  out.u32(id).u32(18);
  out.u16(1).u16(1).u32(22050).u32(44100).u16(2).u16(16).u16(0);
  out.u32(samples * 2);
  const float pitch = r.real(0.01f, 0.2f);
  for (std::uint32_t k = 0; k < samples; ++k) {
    // An amplitude of 8000 plus noise of ±500 stays within int16.
    const float v = 8000.0f * std::sin(pitch * static_cast<float>(k)) + r.real(-500, 500);
    out.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out.take();
}

// Writes 1 to 4 structures. Each has 4 to 24 vertices with normal (0,0,1), then vertices/2 pairs
// of vertex indices.
std::vector<std::uint8_t> environment_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t structs = r.range(1, 4);
  out.u32(id).u32(structs);
  for (std::uint32_t s = 0; s < structs; ++s) {
    const std::uint32_t vertices = r.range(4, 24);
    out.u32(s).u32(vertices);
    for (std::uint32_t v = 0; v < vertices; ++v) {
      put_vector3(out, small_vector(r));
      put_vector3(out, Vector3{0, 0, 1});
    }
    out.u32(vertices / 2);
    for (std::uint32_t p = 0; p < vertices / 2; ++p)
      out.u16(static_cast<std::uint16_t>(r.below(vertices)))
          .u16(static_cast<std::uint16_t>(r.below(vertices)));
  }
  return out.take();
}

std::vector<std::uint8_t> table_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  // 20 to 400 entries, so the u16 count cannot overflow.
  const std::uint32_t n = r.range(20, 400);
  out.u32(id).u16(static_cast<std::uint16_t>(n)).u16(64);
  // Keys are k*4 plus 0 to 3, so they rise strictly: entry 2 falls in 8..11.
  for (std::uint32_t k = 0; k < n; ++k) out.u32(k * 4 + r.below(4)).u32(r.below(0x10000));
  return out.take();
}

std::vector<std::uint8_t> boot_extra_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t n = r.range(64, 256);
  out.u32(id).u32(n);
  // 64 to 256 pairs of a value below 256 and an id in the texture range.
  for (std::uint32_t k = 0; k < n; ++k) out.u32(r.below(256)).u32(0x06000001 + r.below(1024));
  return out.take();
}

// Writes an 800x600 canvas with 4 to 40 elements. Each element has an id 0x10000000+k, flags, a
// position inside the canvas, a size, a texture-range id, 0, and 0 or 1.
std::vector<std::uint8_t> layout_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t n = r.range(4, 40);
  out.u32(id).u32(800).u32(600).u32(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    out.u32(0x10000000 + k)
        .u32(r.below(16))
        .u32(r.below(800))
        .u32(r.below(600))
        .u32(r.range(8, 400))
        .u32(r.range(8, 300));
    // The last word is 0 for the first element and 0x10000000, the first element's id, for every
    // other element.
    out.u32(0x06000001 + r.below(512)).u32(0).u32(r.below(2)).u32(k == 0 ? 0 : 0x10000000);
  }
  return out.take();
}

// Called with the content id, so tables that share content write the same id and text.
std::vector<std::uint8_t> string_table_bytes(Rng& r, std::uint32_t id) {
  static constexpr std::string_view kWords[] = {
      "the",   "gate", "of",       "north", "river", "you",   "must", "find", "stone", "bridge",
      "quest", "hall", "merchant", "sells", "iron",  "sword", "and",  "old",  "map",   "tower"};
  RecordBytes out;
  const std::uint32_t n = r.range(3, 30);
  out.u32(id).u32(1).u16(static_cast<std::uint16_t>(n));
  for (std::uint32_t k = 0; k < n; ++k) {
    std::string text;
    for (std::uint32_t w = r.range(1, 9); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += kWords[r.below(20)];
    }
    out.u32(r.u32()).u16(static_cast<std::uint16_t>(text.size()));
    // Each character goes out as one u16; the words are plain ASCII.
    for (char c : text) out.u16(static_cast<std::uint16_t>(c));
  }
  return out.take();
}

}  // namespace

std::optional<WorldScale> parse_world_scale(std::string_view text) {
  if (text == "tiny") return WorldScale::Tiny;
  if (text == "demo") return WorldScale::Demo;
  if (text == "full") return WorldScale::Full;
  return std::nullopt;
}

// Full and any value outside the enum both give "full".
std::string_view world_scale_name(WorldScale scale) {
  switch (scale) {
    case WorldScale::Tiny:
      return "tiny";
    case WorldScale::Demo:
      return "demo";
    case WorldScale::Full:
      break;
  }
  return "full";
}

std::string_view world_dat_label(WorldDat dat) {
  return kLabels[static_cast<std::size_t>(dat)];
}
std::string_view world_dat_file_name(WorldDat dat) {
  return kFileNames[static_cast<std::size_t>(dat)];
}

// For example, portal id 0x06000001 gives "eor/portal:0x06000001".
std::string format_world_key(const WorldKey& key) {
  return fmt::format("{}:0x{:08X}", world_dat_label(key.dat), key.id);
}

// For example, with first_high 0x10, first_low 0x20 and side 5, id 0x1122 gives index 1*5 + 2 = 7.
const WorldLandblock* WorldModel::landblock(std::uint32_t id) const {
  const std::uint32_t hi = id >> 8 & 0xFF, lo = id & 0xFF;
  // Without the id > 0xFFFF test, an id like 0x011122 would mask to the same hi and lo and be
  // accepted.
  if (id > 0xFFFF || hi < first_high || hi >= first_high + side || lo < first_low || lo >= first_low + side) {
    return nullptr;
  }
  return &landblocks[(hi - first_high) * side + (lo - first_low)];
}

// This binary search needs resources sorted by key, as Builder::build leaves them.
const WorldResource* WorldModel::find(const WorldKey& key) const {
  auto it = std::lower_bound(resources.begin(), resources.end(), key,
                             [](const WorldResource& r, const WorldKey& k) { return r.key < k; });
  return it != resources.end() && it->key == key ? &*it : nullptr;
}

std::size_t WorldModel::count(WorldDat dat) const {
  return static_cast<std::size_t>(std::count_if(resources.begin(), resources.end(),
                                                [&](const WorldResource& r) { return r.key.dat == dat; }));
}

// Edits are capped at the resource count and chosen by a partial Fisher–Yates shuffle on a
// separate Rng, so the model does not depend on edits. Each step picks among unchosen indices, so
// w.edits distinct resources get revision 1 and a new file seed.
WorldModel build_world(WorldScale scale, std::uint64_t seed, std::uint32_t edits) {
  WorldModel w;
  w.scale = scale;
  w.seed = seed;
  Builder(w, params(scale), seed).build();
  // A partial shuffle picks the edited files, spread over every kind.
  w.edits = static_cast<std::uint32_t>(std::min<std::size_t>(edits, w.resources.size()));
  std::vector<std::uint32_t> order(w.resources.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  Rng rng(mix(seed, 0x6564697473ull));
  for (std::uint32_t i = 0; i < w.edits; ++i) {
    std::swap(order[i], order[i + rng.below(static_cast<std::uint32_t>(order.size()) - i)]);
    w.resources[order[i]].revision = 1;
  }
  return w;
}

// Dispatches on kind with a fresh Rng from file_rng. Map lookups use at(), which throws
// std::out_of_range for an id the model lacks.
std::vector<std::uint8_t> resource_bytes(const WorldModel& w, const WorldResource& res) {
  Rng r = file_rng(w.seed, res);
  const std::uint32_t id = res.key.id;
  switch (res.kind) {
    case ResourceKind::Terrain:
      return terrain_bytes(r, res.content, res.revision);
    case ResourceKind::LandblockInfo:
      // The landblock comes from the high half of the id; every LandblockInfo resource was made
      // for a landblock inside the square.
      return landblock_info_bytes(r, *w.landblock(id >> 16));
    case ResourceKind::InteriorCell:
      return interior_cell_bytes(r, id);
    case ResourceKind::GfxObject:
      return gfx_bytes(r, id, w.gfx_objects.at(id));
    case ResourceKind::Setup:
      return setup_bytes(r, id, w.setups.at(id));
    case ResourceKind::Animation:
      return animation_bytes(r, id);
    case ResourceKind::Palette:
      return palette_bytes(r, id);
    case ResourceKind::SurfaceTexture:
      return surface_texture_bytes(r, id, w.surface_textures.at(id));
    case ResourceKind::Texture:
      return texture_bytes(r, w.textures.at(id));
    case ResourceKind::Surface:
      return surface_bytes(r, w.surfaces.at(id));
    case ResourceKind::Sound:
      return sound_bytes(r, id, params(w.scale).max_sound_bytes);
    case ResourceKind::Environment:
      return environment_bytes(r, id);
    case ResourceKind::Table:
      return table_bytes(r, id);
    case ResourceKind::BootExtra:
      return boot_extra_bytes(r, id);
    case ResourceKind::Layout:
      return layout_bytes(r, id);
    case ResourceKind::StringTable:
      // Passes content rather than the id, so shared string tables give identical bytes.
      return string_table_bytes(r, res.content);
  }
  return {};
}

// ---- The boot pack's contents, from the model ------------------------------------------

namespace {

// Collects the keys a set of placed models reaches. keep_ holds every key seen, including dangling
// ones, and held() filters them against the model.
class ModelWalk {
 public:
  explicit ModelWalk(const WorldModel& w) : w_(w) {}

  // Returns true only on a key's first insertion; that is what stops shared parts being walked
  // twice.
  bool add(WorldDat dat, std::uint32_t id) { return keep_.insert(WorldKey{dat, id}).second; }
  bool add_portal(std::uint32_t id) { return add(WorldDat::Portal, id); }

  // A model and what it leads to. Setups below depth 4 have their parts followed; the
  // first visit of a key is the only one.
  void model(std::uint32_t id, std::uint32_t depth) {
    // Models at depths 0 to 4 are recorded. For a chain from a landblock, setups 0 to 4 are kept,
    // but setup 4's parts are called at depth 5 and dropped, along with setups 5 and 6 unless
    // reached elsewhere.
    if (depth > 4 || !add_portal(id)) return;
    // The top byte selects the kind: 0x01 gfx objects, 0x02 setups; other ids are only recorded.
    if (id >> 24 == 1) {
      if (auto g = w_.gfx_objects.find(id); g != w_.gfx_objects.end()) {
        for (std::uint32_t s : g->second.surfaces) surface(s);
      }
    } else if (id >> 24 == 2) {
      if (auto s = w_.setups.find(id); s != w_.setups.end()) {
        for (std::uint32_t part : s->second) model(part, depth + 1);
      }
    }
  }

  // Keeps only keys the model contains, sorted by WorldKey's ordering.
  std::vector<WorldKey> held() const {
    std::vector<WorldKey> out;
    for (const auto& k : keep_) {
      if (w_.contains(k)) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Follows a surface to its palette and surface texture, then to that list's texture and the
  // texture's palette. Each early return on a seen key is safe to take because that key's
  // followers were added on its first visit.
  void surface(std::uint32_t id) {
    if (!add_portal(id)) return;
    auto s = w_.surfaces.find(id);
    if (s == w_.surfaces.end() || !s->second.textured) return;
    if (s->second.palette != 0) add_portal(s->second.palette);
    const std::uint32_t st = s->second.surface_texture;
    if (!add_portal(st)) return;
    auto list = w_.surface_textures.find(st);
    if (list == w_.surface_textures.end() || list->second.empty()) return;
    const std::uint32_t t = list->second.back();  // only the last texture is used
    if (!add_portal(t)) return;
    auto tex = w_.textures.find(t);
    if (tex == w_.textures.end()) return;
    if (tex->second.palette) add_portal(*tex->second.palette);
  }

  struct KeyHash {
    std::size_t operator()(const WorldKey& k) const {
      // Puts the dat above bit 32 and the id below, so keys from different dats hash apart.
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(k.dat) << 32) | k.id);
    }
  };

  const WorldModel& w_;
  std::unordered_set<WorldKey, KeyHash> keep_;
};

}  // namespace

// Walks out from the 3x3 landblocks around spawn, clipped to 0..255; spawn 0x0000 gives 4
// landblocks. Fixed portal files go in first. Terrain and info keys are added for each landblock
// even outside the model, and held() drops the missing ones. Interior cells are not listed.
std::vector<WorldKey> boot_pack_keys(const WorldModel& world, std::uint32_t spawn_landblock) {
  ModelWalk walk(world);
  for (std::uint32_t id : kFixedPortalFiles) walk.add_portal(id);
  std::vector<std::uint32_t> around;
  const int h = static_cast<int>(spawn_landblock >> 8 & 0xFF), l = static_cast<int>(spawn_landblock & 0xFF);
  for (int hh = h - 1; hh <= h + 1; ++hh) {
    for (int ll = l - 1; ll <= l + 1; ++ll) {
      if (hh >= 0 && hh <= 255 && ll >= 0 && ll <= 255)
        around.push_back(static_cast<std::uint32_t>(hh << 8 | ll));
    }
  }
  for (std::uint32_t lb : around) {
    walk.add(WorldDat::Cell, landblock_file(lb, 0xFFFF));
    walk.add(WorldDat::Cell, landblock_file(lb, 0xFFFE));
  }
  for (std::uint32_t lb : around) {
    const WorldLandblock* b = world.landblock(lb);
    if (b == nullptr) continue;
    for (std::uint32_t id : b->objects) walk.model(id, 0);
    for (std::uint32_t id : b->buildings) walk.model(id, 0);
  }
  return walk.held();
}

// ---- Writing ---------------------------------------------------------------------------

namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path, int code) {
  // Formats the error as "{what} {path}: {strerror text} (os error {code})".
  return fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(code), code);
}

// Mixes a content hash with its length so that equal-size and equal-hash contents count as one.
struct ContentHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
    return static_cast<std::size_t>(p.first ^ (p.second * 0x9E3779B97F4A7C15ull));
  }
};

// Block sizes are 256 for cell and 1024 for local and portal, and dataset is index+1.
DatWriterOptions dat_options(const WorldModel& w, WorldDat dat) {
  static constexpr std::uint32_t kBlockSizes[] = {256, 1024, 1024};  // cell, local, portal
  const auto index = static_cast<std::size_t>(dat);
  DatWriterOptions o;
  o.header.magic = 0x4E524B54;
  o.header.block_size = kBlockSizes[index];
  o.header.dataset = static_cast<std::uint32_t>(index) + 1;
  // For example, the portal dat (index 2) with seed 12345 gives 1000 + 200 + 45 = 1245.
  o.header.master_map_id =
      1000 + static_cast<std::uint32_t>(index) * 100 + static_cast<std::uint32_t>(w.seed % 100);
  o.header.engine_version = 17;
  o.header.game_version = 4;
  const std::string_view version = "worldgen";
  std::copy(version.begin(), version.end(), o.header.version_string.begin());
  o.header.version_minor = kWorldFormat;
  o.layout = params(w.scale).layouts_by_dat[index];
  // Each dat's writer gets its own seed derived from the world seed.
  o.seed = mix(w.seed, index);
  return o;
}

}  // namespace

// Creates dir, then writes one DAT per entry of kWorldDats and stops at the first error. Sizes are
// counted per dat, and distinct contents are counted across all dats by (hash, size).
WriteResult<WorldReport> write_world(const WorldModel& world, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error("create", dir, ec.value()));

  WorldReport report;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, ContentHash> contents;
  for (std::size_t d = 0; d < kWorldDats.size(); ++d) {
    const WorldDat dat = kWorldDats[d];
    DatFileReport& rep = report.dats[d];
    rep.dat = dat;
    auto writer = DatWriter::create(dir / world_dat_file_name(dat), dat_options(world, dat));
    if (!writer) return std::unexpected(writer.error());

    // Files go in in a shuffled order, as years of patches leave them: the file order
    // on disk says nothing about the ids.
    std::vector<const WorldResource*> order;
    for (const auto& r : world.resources) {
      if (r.key.dat == dat) order.push_back(&r);
    }
    // Each dat has its own stream, used first for the shuffle and then for each file's timestamp
    // and version, in the shuffled order.
    Rng rng(mix(world.seed, 0x6F72646572ull + d));
    // A backward Fisher–Yates pass: slot i-1 swaps with a random slot in 0..i-1.
    for (std::size_t i = order.size(); i > 1; --i)
      std::swap(order[i - 1], order[rng.below(static_cast<std::uint32_t>(i))]);

    for (const WorldResource* r : order) {
      const auto bytes = resource_bytes(world, *r);
      DatEntryOptions options;
      options.compress = r->compressed;
      // Timestamps fall in 1,100,000,000 up to 1,399,999,999; versions are 1 to 3.
      options.timestamp = 1'100'000'000 + rng.below(300'000'000);
      options.version = rng.range(1, 3);
      if (auto added = writer->add_file(r->key.id, bytes, options); !added)
        return std::unexpected(added.error());
      ++rep.files;
      rep.compressed += r->compressed ? 1 : 0;
      rep.content_bytes += bytes.size();
      const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      contents.emplace(std::hash<std::string_view>()(view), bytes.size());
    }
    auto summary = writer->finish();
    if (!summary) return std::unexpected(summary.error());
    // The on-disk size comes from finish(), after the writer has laid out every block.
    rep.file_bytes = summary->file_size;
    report.resources += rep.files;
    report.content_bytes += rep.content_bytes;
  }
  report.distinct_contents = contents.size();
  return report;
}

std::string world_stamp(WorldScale scale, std::uint64_t seed, std::uint32_t edits) {
  return fmt::format("worldgen format {} scale {} seed {} edits {}", kWorldFormat, world_scale_name(scale),
                     seed, edits);
}

namespace {

// Writes to path plus ".partial" and then renames it over path. The stream is checked after
// close(), so a failed flush counts as a write error.
WriteResult<void> write_text_file(const std::filesystem::path& path, const std::string& text) {
  const auto temp = std::filesystem::path(path.string() + ".partial");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return std::unexpected(os_error("write", temp, errno));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return std::unexpected(os_error("rename", temp, ec.value()));
  return {};
}

}  // namespace

// The region is printed as two 4-hex-digit ids: first_high 0x10, first_low 0x20 and side 5 give
// 0x1020..0x1424.
WriteResult<void> write_world_summary(const std::filesystem::path& dir, const WorldModel& world,
                                      const WorldReport& report) {
  std::string text = world_stamp(world.scale, world.seed, world.edits) + "\n";
  text += fmt::format("resources {}\ndistinct_contents {}\ncontent_bytes {}\n", report.resources,
                      report.distinct_contents, report.content_bytes);
  text += fmt::format("landblocks {}\nregion 0x{:02X}{:02X}..0x{:02X}{:02X}\n", world.landblocks.size(),
                      world.first_high, world.first_low, world.first_high + world.side - 1,
                      world.first_low + world.side - 1);
  for (const auto& d : report.dats) {
    text += fmt::format("{} files {} compressed {} content_bytes {} file_bytes {}\n",
                        world_dat_file_name(d.dat), d.files, d.compressed, d.content_bytes, d.file_bytes);
  }
  return write_text_file(dir / kWorldSummaryName, text);
}

// Writes one "label:0xID" line per key, in the order given.
WriteResult<void> write_boot_list(const std::filesystem::path& path, std::span<const WorldKey> keys) {
  std::string text;
  for (const auto& k : keys) text += format_world_key(k) + "\n";
  return write_text_file(path, text);
}

}  // namespace tarnwick::worldgen
