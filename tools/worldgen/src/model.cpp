// The world model: which landblocks exist and what stands on them, which setups hold which
// parts, which surfaces a gfx object uses, down to the palettes; every resource's key,
// kind and whether it is stored compressed. Only the model stays in memory; the bytes of
// each file are made from it when the file is written (encoders.cpp).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "random.hpp"
#include "scales.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {

namespace {

// Hands out ids of one kind in ascending order with small gaps, as real id spaces have,
// never one of the fixed portal ids.
class IdSpace {
 public:
  explicit IdSpace(std::uint32_t first) : next_(first) {}
  // Skips past any fixed portal id, so the texture and table ranges never hand one out. Each call
  // draws one or two numbers from rng.
  std::uint32_t take(Rng& rng) {
    while (std::find(kFixedPortalFiles.begin(), kFixedPortalFiles.end(), next_) != kFixedPortalFiles.end())
      ++next_;
    const std::uint32_t id = next_;
    // The step is 1, or with 20% chance 1 to 3, so ids rise strictly. For example, 0x06000001 is
    // followed by 0x06000002, or by 0x06000004 after a step of 3.
    next_ += 1 + (rng.chance(0.2) ? rng.below(3) : 0);
    return id;
  }

 private:
  std::uint32_t next_;
};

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

// Fills one WorldModel from a scale's parameters, drawing every choice from a single Rng. The
// order of steps and of draws inside them therefore decides the result for a seed. The id lists
// kept below are what later steps pick from.
class Builder {
 public:
  // The model's Rng gets its own stream, mixed from the world seed and a fixed tag, apart from the
  // streams for edits and file bytes.
  Builder(WorldModel& w, const ScaleParams& p, std::uint64_t seed)
      : w_(w), p_(p), rng_(mix(seed, 0x6D6F64656Cull)) {}

  // Order matters. Textures pick palettes, surfaces pick surface textures, gfx objects pick
  // surfaces, setups pick gfx objects, and landblocks pick setups, gfx objects, the showcase and
  // the chains. The final sort by key is what the binary search in WorldModel::find needs.
  void build() {
    portal_graph();
    portal_others();
    landblocks();
    local();
    std::sort(w_.resources.begin(), w_.resources.end(),
              [](const WorldResource& a, const WorldResource& b) { return a.key < b.key; });
  }

 private:
  // Every add draws one number for the compressed flag, so adding or removing a resource shifts
  // every later choice for the same seed.
  void add(WorldDat dat, std::uint32_t id, ResourceKind kind, std::uint32_t content,
           std::uint32_t size_hint = 0) {
    w_.resources.push_back({{dat, id}, kind, content, rng_.chance(compress_share(kind, size_hint))});
  }
  // Content defaults to the id. Shared content is what lets two ids produce the same bytes.
  void add(WorldDat dat, std::uint32_t id, ResourceKind kind) { add(dat, id, kind, id); }

  // Returns an id with no model entry, in the 0xFF sub-range of the kind named by top. For
  // example, top 0x08 and a draw of 0x1234 give 0x08FF1234. IdSpaces step by at most 3 per take,
  // so at these scales they stay far below that sub-range.
  std::uint32_t dangling(std::uint32_t top) { return (top << 24) | 0x00FF0000 | rng_.below(0x10000); }

  void portal_graph() {
    IdSpace palette_ids(0x04000001), texture_ids(0x06000001), stex_ids(0x05000001), surface_ids(0x08000001),
        gfx_ids(0x01000001), setup_ids(0x02000001);

    // Palettes come first because new_texture and surfaces pick from palettes_.
    for (std::uint32_t i = 0; i < p_.palettes; ++i) {
      const std::uint32_t id = palette_ids.take(rng_);
      palettes_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::Palette);
    }

    for (std::uint32_t i = 0; i < p_.textures; ++i) {
      const std::uint32_t id = texture_ids.take(rng_);
      WorldTexture t;
      // This needs a texture already made. Later ids copy a whole earlier record in 6% of cases,
      // including its content field.
      if (!textures_.empty() && rng_.chance(0.06)) {
        t = w_.textures.at(rng_.pick(textures_));  // the same bytes under a second id
      } else {
        t = new_texture(id, p_.texture_side);
      }
      w_.textures.emplace(id, t);
      textures_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::Texture, t.content, t.length);
    }
    // The fixed textures are 32x32 in format 21 at 8 half-bytes a pixel: 32*32*8/2 = 4096 bytes.
    // They stay out of textures_, so no surface texture lists them.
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
      // 1% of lists are empty, 15% hold 2 to 4 textures and the rest exactly one. Repeats are
      // possible.
      const std::uint32_t n = r < 0.01 ? 0 : r < 0.16 ? rng_.range(2, 4) : 1;
      for (std::uint32_t k = 0; k < n; ++k) list.push_back(rng_.pick(textures_));
      w_.surface_textures.emplace(id, std::move(list));
      stexs_.push_back(id);
      add(WorldDat::Portal, id, ResourceKind::SurfaceTexture);
    }

    for (std::uint32_t i = 0; i < p_.surfaces; ++i) {
      const std::uint32_t id = surface_ids.take(rng_);
      WorldSurface s;
      // A quarter of surfaces are plain colour and keep WorldSurface's defaults. A textured
      // surface names a palette in 35% of cases, with 0 meaning none.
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
        g.surfaces.push_back(rng_.chance(0.005) ? dangling(0x08) : rng_.pick(surfaces_));
      }
      const double f = rng_.unit();
      // The count form is chosen apart from the list length, so a short list may still use the
      // two- or four-byte form.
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
      // These ids are taken after every regular gfx id. Through add_gfx they also enter gfx_,
      // where setups and landblocks can pick them.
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
      // The level falls back to 0 while no level-0 setup exists, and to 1 while no level-1 setup
      // exists. So the first setup is level 0, and every pick below finds a non-empty list.
      // Otherwise the split is 60% level 0, 30% level 1 and 10% level 2.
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
      // Seven ids are taken in a row after all regular setups. Setup k holds a gfx object and
      // setup k+1; the last holds only the gfx object.
      for (int k = 0; k < 7; ++k) chain.push_back(setup_ids.take(rng_));
      for (std::size_t k = 0; k < chain.size(); ++k) {
        std::vector<std::uint32_t> parts{rng_.pick(gfx_)};
        if (k + 1 < chain.size()) parts.push_back(chain[k + 1]);
        w_.setups.emplace(chain[k], std::move(parts));
        add(WorldDat::Portal, chain[k], ResourceKind::Setup);
      }
      // Chain setups stay out of all_setups_ and buildings_, so landblocks reach them only through
      // the heads in chains_.
      chains_.push_back(chain.front());
    }
    all_setups_ = level0_;
    all_setups_.insert(all_setups_.end(), level1_.begin(), level1_.end());
    all_setups_.insert(all_setups_.end(), level2_.begin(), level2_.end());
    // Buildings are drawn from level-1 and level-2 setups, or from level 0 when neither exists.
    buildings_ = level1_;
    buildings_.insert(buildings_.end(), level2_.begin(), level2_.end());
    if (buildings_.empty()) buildings_ = level0_;
  }

  void add_gfx(std::uint32_t id, WorldGfxObject g) {
    w_.gfx_objects.emplace(id, std::move(g));
    gfx_.push_back(id);
    add(WorldDat::Portal, id, ResourceKind::GfxObject);
  }

  // The format is a weighted pick: r drops by each weight until it falls below one. For example, r
  // = 0.6 passes 0.30 and 0.25 and lands on the first paletted format. If rounding leaves r above
  // every weight, the last format stays.
  WorldTexture new_texture(std::uint32_t id, std::uint32_t max_side) {
    double r = rng_.unit();
    const TextureFormat* format = &kTextureFormats[0];
    for (const auto& f : kTextureFormats) {
      format = &f;
      if (r < f.weight) break;
      r -= f.weight;
    }
    const double s = rng_.unit();
    // With max_side 128, 20% of textures are 16, 35% are 32, 35% are 64 and 10% are 128.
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
      // Only paletted formats get a palette: 1% get 0, 1% get a dangling id, and the rest get one
      // of palettes_.
      t.palette = p < 0.01 ? 0 : p < 0.02 ? dangling(0x04) : rng_.pick(palettes_);
    }
    return t;
  }

  // Animations, sounds and environments use their own id spaces. The 32 tables and two boot extras
  // take fixed ids.
  void portal_others() {
    IdSpace animation_ids(0x03000001), sound_ids(0x0A000001), environment_ids(0x0D000001);
    for (std::uint32_t i = 0; i < p_.animations; ++i)
      add(WorldDat::Portal, animation_ids.take(rng_), ResourceKind::Animation);
    for (std::uint32_t i = 0; i < p_.sounds; ++i)
      add(WorldDat::Portal, sound_ids.take(rng_), ResourceKind::Sound);
    for (std::uint32_t i = 0; i < p_.environments; ++i) {
      add(WorldDat::Portal, environment_ids.take(rng_), ResourceKind::Environment);
    }
    for (std::uint32_t i = 0; i < kTableCount; ++i)
      add(WorldDat::Portal, kTableBase + i, ResourceKind::Table);
    add(WorldDat::Portal, 0x4D4F544B, ResourceKind::BootExtra);
    add(WorldDat::Portal, 0x40000000, ResourceKind::BootExtra);
  }

  // Returns a setup from all_setups_ in 70% of cases, otherwise any gfx object, showcase ones
  // included.
  std::uint32_t placed_model() { return rng_.chance(0.7) ? rng_.pick(all_setups_) : rng_.pick(gfx_); }

  // Lays out a side x side square centred on the spawn landblock where 0..255 allows. start clamps
  // centre - side/2 into 0..256-side: with side 13, centre 2 gives 0 and centre 100 gives 94. Rows
  // go high byte outer, which WorldModel::landblock's index relies on.
  void landblocks() {
    const std::uint32_t side = p_.side;
    const auto start = [&](std::uint32_t centre) {
      return std::clamp<std::int64_t>(static_cast<std::int64_t>(centre) - side / 2, 0, 256 - side);
    };
    w_.side = side;
    w_.first_high = static_cast<std::uint32_t>(start(kDefaultSpawnLandblock >> 8));
    w_.first_low = static_cast<std::uint32_t>(start(kDefaultSpawnLandblock & 0xFF));
    w_.landblocks.reserve(std::size_t{side} * side);
    for (std::uint32_t hi = w_.first_high; hi < w_.first_high + side; ++hi) {
      for (std::uint32_t lo = w_.first_low; lo < w_.first_low + side; ++lo) {
        WorldLandblock lb;
        lb.id = (hi << 8) | lo;
        const int dh = static_cast<int>(hi) - static_cast<int>(kDefaultSpawnLandblock >> 8);
        const int dl = static_cast<int>(lo) - static_cast<int>(kDefaultSpawnLandblock & 0xFF);
        // The 3x3 block around spawn is never ocean, always a town, and gets at least 3 objects.
        // The short-circuits skip draws there, which changes what later landblocks see.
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
        // The spawn landblock always gets both showcase models and the first chain. That needs
        // chains_ non-empty, and deep_chains is at least 1 in every scale.
        if (dh == 0 && dl == 0) {
          lb.objects.insert(lb.objects.end(), showcase_.begin(), showcase_.end());
          lb.objects.push_back(chains_.front());
        } else if (!lb.ocean && rng_.chance(0.02)) {
          lb.objects.push_back(rng_.pick(chains_));
        }

        // Open water looks the same everywhere: three variants, each stored many times.
        const std::uint32_t terrain = lb.ocean ? rng_.below(3) : landblock_file(lb.id, 0xFFFF);
        add(WorldDat::Cell, landblock_file(lb.id, 0xFFFF), ResourceKind::Terrain, terrain);
        add(WorldDat::Cell, landblock_file(lb.id, 0xFFFE), ResourceKind::LandblockInfo);
        // Interior cells take ids 0x0100 upward; num_cells is the sum over the landblock's
        // buildings.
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
      // become candidates, so a reused table's content always names a table that has its own.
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

// The enum's value indexes the table directly, so its order must be cell, local, portal.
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

// Returns the landblock's place in the row-major square, or nullptr. For example, with first_high
// 0x10, first_low 0x20 and side 5, id 0x1122 gives 1*5 + 2 = 7. The id > 0xFFFF test matters
// because the masks alone would accept 0x011122.
const WorldLandblock* WorldModel::landblock(std::uint32_t id) const {
  const std::uint32_t hi = id >> 8 & 0xFF, lo = id & 0xFF;
  if (id > 0xFFFF || hi < first_high || hi >= first_high + side || lo < first_low || lo >= first_low + side) {
    return nullptr;
  }
  return &landblocks[(hi - first_high) * side + (lo - first_low)];
}

// This binary search needs resources sorted by key, as build leaves them.
const WorldResource* WorldModel::find(const WorldKey& key) const {
  auto it = std::lower_bound(resources.begin(), resources.end(), key,
                             [](const WorldResource& r, const WorldKey& k) { return r.key < k; });
  return it != resources.end() && it->key == key ? &*it : nullptr;
}

std::size_t WorldModel::count(WorldDat dat) const {
  return static_cast<std::size_t>(std::count_if(resources.begin(), resources.end(),
                                                [&](const WorldResource& r) { return r.key.dat == dat; }));
}

// Edits are capped at the resource count and picked by a partial Fisher–Yates shuffle on its own
// Rng, so the model does not depend on edits. Each step picks among unchosen indices, so exactly
// w.edits distinct resources get revision 1, which changes their file seed.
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

}  // namespace tarnwick::worldgen
