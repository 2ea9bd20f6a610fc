// What a boot pack for a spawn landblock must hold, read from the model alone (no file is
// parsed): the fixed portal files, the landblocks around the spawn, and what they reach
// through setups, gfx objects, surfaces, textures and palettes.

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "scales.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {
namespace {

class ModelWalk {
 public:
  explicit ModelWalk(const WorldModel& w) : w_(w) {}

  bool add(WorldDat dat, std::uint32_t id) { return keep_.insert(WorldKey{dat, id}).second; }
  bool add_portal(std::uint32_t id) { return add(WorldDat::Portal, id); }

  // A model and what it leads to. Setups below depth 4 have their parts followed; the
  // first visit of a key is the only one.
  void model(std::uint32_t id, std::uint32_t depth) {
    if (depth > 4 || !add_portal(id)) return;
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

  std::vector<WorldKey> held() const {
    std::vector<WorldKey> out;
    for (const auto& k : keep_) {
      if (w_.contains(k)) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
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
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(k.dat) << 32) | k.id);
    }
  };

  const WorldModel& w_;
  std::unordered_set<WorldKey, KeyHash> keep_;
};

}  // namespace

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

}  // namespace tarnwick::worldgen
