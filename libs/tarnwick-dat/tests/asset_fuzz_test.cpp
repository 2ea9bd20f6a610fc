// Random and mutated bytes fed to every asset parser and to the dependency walk, with
// fixed seeds and bounded iterations. The sanitizer build turns any out-of-bounds read,
// overflow or runaway allocation into a failure; the checks here add the invariants
// every parser promises (position put back on failure, never past the data on success),
// and each test checks that most of its mutants get through the parser, so the successful
// path is fuzzed as much as the failing one.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/dat/file_type/setup_model.hpp"
#include "tarnwick/dat/file_type/surface.hpp"
#include "tarnwick/dat/file_type/surface_texture.hpp"
#include "tarnwick/dat/file_type/texture.hpp"
#include "tarnwick/dat/landblock.hpp"
#include "tarnwick/dat/walk.hpp"
#include "tarnwick/worldgen/assets.hpp"

namespace tarnwick::dat {
namespace {

namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;

constexpr int kMutations = 3000;
constexpr int kRandomInputs = 1000;

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  Bytes random_bytes(std::size_t max_len) {
    Bytes b(below(max_len + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(below(256));
    return b;
  }

  // Mostly one edit, now and then up to three: bit flips, interesting bytes or words, cuts,
  // insertions, removals. Edits in place come most often, since a cut or a shift fails most
  // parses at once and the tests want most mutants to get through.
  Bytes mutate(Bytes b) {
    static constexpr std::uint32_t kWords[] = {
        0,          1,          2,          3,          0x7F,       0x80,       0xFF,       0x8000, 0xFFFF,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 0x3FFFFFFF, 0x02000001, 0x01000001, 27,     41};
    static constexpr int kKinds[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 4, 5};
    const std::size_t edits = below(4) == 0 ? 2 + below(2) : 1;
    for (std::size_t e = 0; e < edits; ++e) {
      switch (kKinds[below(std::size(kKinds))]) {
        case 0:
          if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:
          if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(kWords[below(std::size(kWords))]);
          break;
        case 2:
          if (b.size() >= 4) {
            const std::uint32_t w = kWords[below(std::size(kWords))];
            const std::size_t at = below(b.size() - 3);
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(w >> (8 * k));
          }
          break;
        case 3:
          b.resize(below(b.size() + 1));
          break;
        case 4: {
          const auto extra = random_bytes(16);
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), extra.begin(), extra.end());
          break;
        }
        default:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(below(b.size())));
          break;
      }
    }
    return b;
  }

 private:
  std::mt19937 rng_;
};

// Feeds seeds, their mutations and random buffers to `parse`, which says whether the input
// parsed. Every seed must; of the mutants, most must, or the test says little about the
// parser's successful path. Random buffers are there for the failing ones.
void fuzz(std::uint32_t seed, const std::vector<Bytes>& seeds, const std::function<bool(const Bytes&)>& parse) {
  Mutator m(seed);
  for (const auto& s : seeds) EXPECT_TRUE(parse(s)) << "a seed of " << s.size() << " bytes";
  int parsed = 0;
  for (int i = 0; i < kMutations; ++i) parsed += parse(m.mutate(seeds[m.below(seeds.size())]));
  EXPECT_GT(2 * parsed, kMutations) << parsed << " of " << kMutations << " mutants parsed";
  for (int i = 0; i < kRandomInputs; ++i) parse(m.random_bytes(96));
}

wg::SetupModel sample_setup() {
  return wg::SetupModel{
      .id = 0x02000001,
      .flags = 3,
      .part_ids = {0x01000001, 0x01000002},
      .locations_1 = {{1, {.part_id = 1}}},
      .locations_2 = {{2, {}}},
      .placements =
          {{0, {.hooks = {{.hook_type = 5, .data = {0, 0x00, 0x80}}, {.hook_type = 13}, {.hook_type = 3}}}}},
      .cyl_spheres = {{}},
      .spheres = {{}},
      .lights = {{1, {}}},
      .optional_ids = {1, 0, 3, 0, 5},
  };
}

TEST(AssetFuzz, LandblockInfo) {
  const std::vector<Bytes> seeds = {
      wg::encode_landblock_info({}),
      wg::encode_landblock_info(
          {.objects = {{.id = 0x02000001}},
           .pack_mask = 1,
           .buildings = {{.model_id = 0x01000001,
                          .portals = {{.stab_list = {1}}, {.stab_list = {1, 2, 3, 4}}}}},
           .restrictions = {{1, 2}, {1, 3}}}),
      wg::encode_landblock_info({.objects = {{.id = 1}, {.id = 2}, {.id = 3}, {.id = 4}, {.id = 5}},
                                 .buildings = {{.model_id = 6}, {.model_id = 7}}}),
  };
  fuzz(1, seeds, [](const Bytes& b) {
    auto info = LandblockInfo::unpack(b);
    if (!info) {
      EXPECT_TRUE(info.error().is<DatError::BinRead>());
      return false;
    }
    // Every element read took its bytes.
    EXPECT_LE(16 + 32 * info->objects.size() + 40 * info->buildings.size(), b.size());
    return true;
  });
}

TEST(AssetFuzz, SetupModel) {
  const std::vector<Bytes> seeds = {
      wg::encode_setup_model({}),
      wg::encode_setup_model(sample_setup()),
      wg::encode_setup_model({.flags = 2,
                              .part_ids = {1, 2, 3},
                              .part_vectors = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
                              .cyl_spheres = {{}, {}},
                              .spheres = {{}, {}, {}}}),
  };
  fuzz(2, seeds, [](const Bytes& b) {
    common::RecordReader r(b);
    auto s = SetupModel::unpack(r);
    if (!s) {
      EXPECT_EQ(r.position(), 0u);
      return false;
    }
    EXPECT_LE(r.position(), b.size());
    EXPECT_LE(s->part_ids.size() * 4, b.size());
    return true;
  });
}

// Poses of one part, with hooks of every type between them.
std::vector<Bytes> pose_seeds() {
  std::vector<Bytes> seeds;
  for (std::uint32_t first = 0; first <= 26; first += 9) {
    wg::AnimationFrame f{.frames = {{.origin = {1, 2, 3}}}};
    for (std::uint32_t t = first; t < first + 9; ++t) {
      f.hooks.push_back({.hook_type = t, .header_word = t * 0x01010101u});
    }
    wg::RecordBytes out;
    wg::put_animation_frame(out, f, 1);
    seeds.push_back(out.take());
  }
  for (const auto& hooks : std::vector<std::vector<wg::AnimationHook>>{
           {{.hook_type = 5, .data = {1, 0x01, 0x80, 2, 0}}, {.hook_type = 5, .data = {1, 0x01, 0x00}}},
           {{.hook_type = 13}, {.hook_type = 3}, {.hook_type = 26}}}) {
    wg::RecordBytes out;
    wg::put_animation_frame(out, {.hooks = hooks}, 1);
    seeds.push_back(out.take());
  }
  return seeds;
}

TEST(AssetFuzz, AnimationFrame) {
  std::size_t hooks = 0;
  fuzz(5, pose_seeds(), [&](const Bytes& b) {
    bool parsed = false;
    for (std::uint32_t parts : {1u, 0u, 0xFFFFFFFFu}) {
      common::RecordReader r(b);
      auto f = AnimationFrame::read(r, parts);
      if (!f) {
        EXPECT_EQ(r.position(), 0u);
        continue;
      }
      EXPECT_LE(r.position(), b.size());
      EXPECT_EQ(f->frames.size(), parts);
      for (const auto& h : f->hooks) {
        EXPECT_LE(h.hook_type, 26u);
        EXPECT_EQ((8 + h.data.size()) % 4, 0u);
      }
      if (parts == 1) {
        parsed = true;
        hooks += f->hooks.size();
      }
    }
    return parsed;
  });
  // The mutants that parse keep most of their hooks.
  EXPECT_GT(hooks, std::size_t{3} * kMutations) << hooks << " hooks decoded";
}

TEST(AssetFuzz, SurfacesAndTextures) {
  const std::vector<Bytes> seeds = {
      wg::encode_surface(wg::Surface::textured(0x05000001, 0x04000001)),
      wg::encode_surface(wg::Surface::colour(3)),
      wg::encode_surface_texture({.textures = {1, 2}}),
      wg::encode_texture({.format_raw = 41, .source_data = {1, 2, 3}, .default_palette_id = 7}),
      wg::encode_texture({.format_raw = 20, .source_data = {1}}),
  };
  // Each input goes to every parser; it counts as parsed when the texture, surface texture
  // or surface parser takes it (nearly any input of nine bytes has a gfx surface list).
  fuzz(3, seeds, [](const Bytes& b) {
    bool parsed = false;
    if (auto s = Surface::unpack(b)) {
      EXPECT_NE(s->texture_refs.has_value(), s->color_value.has_value());
      parsed = true;
    }
    if (auto st = SurfaceTexture::unpack(b)) {
      EXPECT_LE(13 + 4 * st->textures.size(), b.size());
      parsed = true;
    }
    if (auto t = Texture::unpack(b)) {
      EXPECT_GE(t->length, 0);
      EXPECT_EQ(t->source_data.size(), static_cast<std::size_t>(t->length));
      parsed = true;
    }
    if (auto ids = read_gfx_obj_surfaces(b)) {
      EXPECT_LE(9 + 4 * ids->size(), b.size());
    }
    return parsed;
  });
}

class MapSource final : public ResourceSource {
 public:
  std::map<std::uint32_t, Bytes> files;
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    auto it = files.find(key.file_id);
    if (key.ns != "eor/portal" || it == files.end()) return std::unexpected(DatError::NotFound{key.file_id});
    return it->second;
  }
};

TEST(AssetFuzz, Walk) {
  MapSource world;
  world.files[0x02000001] = wg::encode_setup_model(sample_setup());
  world.files[0x02000002] = wg::encode_setup_model({.part_ids = {0x02000001, 0x01000002, 0x02000002}});
  world.files[0x01000001] = wg::encode_gfx_object({.surface_ids = {0x08000001, 0x08000002}});
  world.files[0x01000002] =
      wg::encode_gfx_object({.surface_ids = {0x08000002}, .count_form = wg::SurfaceCountForm::FourBytes});
  world.files[0x08000001] = wg::encode_surface(wg::Surface::textured(0x05000001, 0x04000001));
  world.files[0x08000002] = wg::encode_surface(wg::Surface::colour(1));
  world.files[0x05000001] = wg::encode_surface_texture({.textures = {0x06000001, 0x06000002}});
  world.files[0x06000002] = wg::encode_texture({.format_raw = 41, .default_palette_id = 0x04000002});

  KeepSet baseline;
  walk_model(world, 0x02000002, baseline, 0);
  EXPECT_EQ(baseline.size(), 10u);

  Mutator m(4);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, bytes] : world.files) ids.push_back(id);
  int past_the_root = 0;  // walks that went on below the root
  int to_the_end = 0;     // walks that still reached the texture's palette, six files down
  for (int i = 0; i < kMutations / 2; ++i) {
    MapSource damaged = world;
    // One damaged file, now and then two; a few of them replaced by noise.
    const std::size_t edits = m.below(4) == 0 ? 2 : 1;
    for (std::size_t e = 0; e < edits; ++e) {
      auto& file = damaged.files[ids[m.below(ids.size())]];
      file = m.below(8) == 0 ? m.random_bytes(64) : m.mutate(file);
    }
    KeepSet keep;
    walk_model(damaged, 0x02000002, keep, 0);
    EXPECT_TRUE(keep.contains("eor/portal", 0x02000002));
    // Every key reached is named by some file or is the root, so the set stays small.
    std::size_t named = 1;
    for (const auto& [id, bytes] : damaged.files) named += bytes.size() / 4 + 1;
    EXPECT_LE(keep.size(), named);
    past_the_root += keep.size() > 1;
    to_the_end += keep.contains("eor/portal", 0x04000002);
  }
  EXPECT_GT(2 * past_the_root, kMutations / 2) << past_the_root << " walks went below the root";
  EXPECT_GT(3 * to_the_end, kMutations / 2) << to_the_end << " walks went all the way";
}

}  // namespace
}  // namespace tarnwick::dat
