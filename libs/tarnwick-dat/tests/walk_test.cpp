/*
 * Tests the asset walk, which starts from a model id, follows portal records from setups and gfx
 * objects down to surfaces, surface textures, textures and palettes, and records each id it meets
 * in a KeepSet. MapSource serves encoded records from memory and logs every fetch, so the tests
 * check both what ends up kept and what was read, and in which order. Other cases pin down how
 * KeepSet treats namespaces and orders its keys. The rest cover the packed surface-count forms
 * that read_gfx_obj_surfaces accepts and that the worldgen encoder writes.
 */
#include "tarnwick/dat/walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/worldgen/assets.hpp"

namespace tarnwick::dat {
namespace {

namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;
using Ids = std::vector<std::uint32_t>;
using testing::ElementsAreArray;
using testing::UnorderedElementsAreArray;

// Every record here lives in this namespace, and portal_ids flags any kept key outside it.
constexpr std::string_view kPortal = "eor/portal";

// Portal files in memory; remembers every fetch.
class MapSource final : public ResourceSource {
 public:
  // Tests also store raw bytes here directly, to make a record short or unparsable.
  std::map<std::uint32_t, Bytes> files;
  // Mutable because get_file_by_key is const. An id is logged before any lookup, so misses and
  // wrong-namespace requests are counted as fetches too.
  mutable Ids fetched;

  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    fetched.push_back(key.file_id);
    // A request outside the portal namespace fails without a lookup, so a walk that reached into
    // another namespace would find nothing.
    if (key.ns != kPortal) return std::unexpected(DatError::Other{"wrong namespace"});
    auto it = files.find(key.file_id);
    if (it == files.end()) return std::unexpected(DatError::NotFound{key.file_id});
    return it->second;
  }

  // Counts log entries for one id; tests use it to check that a file is read at most once.
  std::size_t fetch_count(std::uint32_t id) const { return std::ranges::count(fetched, id); }

  // Each helper encodes a record with the worldgen encoders and stores it under `id`, replacing
  // any bytes stored there before.
  void gfx(std::uint32_t id, Ids surfaces) {
    files[id] = wg::encode_gfx_object({.surface_ids = std::move(surfaces)});
  }
  void setup(std::uint32_t id, Ids parts) {
    files[id] = wg::encode_setup_model({.id = id, .part_ids = std::move(parts)});
  }
  void surface(std::uint32_t id, std::uint32_t surface_texture, std::uint32_t palette) {
    files[id] = wg::encode_surface(wg::Surface::textured(surface_texture, palette));
  }
  void surface_texture(std::uint32_t id, Ids textures) {
    files[id] = wg::encode_surface_texture({.id = id, .textures = std::move(textures)});
  }
  // The two source bytes give the texture some pixel data; a nullopt palette writes no default
  // palette id.
  void texture(std::uint32_t id, std::uint32_t format, std::optional<std::uint32_t> palette) {
    files[id] = wg::encode_texture(
        {.id = id, .format_raw = format, .source_data = {1, 2}, .default_palette_id = palette});
  }
};

// The portal ids of a keep set (it must hold nothing else).
Ids portal_ids(const KeepSet& keep) {
  Ids ids;
  // Keys come back in the set's own order, so callers compare them unordered unless the order is
  // what they check.
  for (const auto& k : keep.keys()) {
    EXPECT_EQ(k.ns, kPortal);
    ids.push_back(k.file_id);
  }
  return ids;
}

// Walks one root into a fresh set, starting at depth 0.
Ids walked(const MapSource& source, std::uint32_t root) {
  KeepSet keep;
  walk_model(source, root, keep, 0);
  return portal_ids(keep);
}

// insert returns true only for a new (namespace, id) pair. Namespaces compare by content, so a
// std::string spelling the portal namespace is a duplicate. Ids 0 and 0xFFFFFFFF behave like any
// other id.
TEST(KeepSet, HoldsEachKeyOncePerNamespace) {
  KeepSet keep;
  EXPECT_TRUE(keep.empty());
  EXPECT_FALSE(keep.contains(kPortal, 1));
  EXPECT_TRUE(keep.insert(kPortal, 1));
  EXPECT_FALSE(keep.insert(std::string("eor/portal"), 1));
  EXPECT_TRUE(keep.insert("eor/cell", 1));
  EXPECT_TRUE(keep.insert("eor/cell", 0xFFFFFFFF));
  EXPECT_TRUE(keep.insert("eor/a", 0));
  EXPECT_EQ(keep.size(), 4u);
  EXPECT_TRUE(keep.contains("eor/cell", 0xFFFFFFFF));
  EXPECT_FALSE(keep.contains("eor/portal", 0xFFFFFFFF));
  EXPECT_FALSE(keep.contains("eor/local", 1));
  EXPECT_FALSE(keep.contains("eor/portal2", 1));

  // Keys are expected sorted by namespace text, then by id: "eor/a" < "eor/cell" < "eor/portal",
  // and within "eor/cell" 1 comes before 0xFFFFFFFF.
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (const auto& k : keep.keys()) keys.emplace_back(std::string(k.ns), k.file_id);
  EXPECT_THAT(keys, ElementsAreArray(std::vector<std::pair<std::string, std::uint32_t>>{
                        {"eor/a", 0}, {"eor/cell", 1}, {"eor/cell", 0xFFFFFFFF}, {"eor/portal", 1}}));
}

// The expected results spell out these rules. A colour surface is kept but leads nowhere. A
// textured surface keeps its surface texture, and its palette unless that is 0. Of a surface
// texture's list, only the last texture is kept and fetched. A texture's default palette is kept
// when the record has one, even when it is 0. Palettes are kept without being fetched.
TEST(Walk, FollowsGfxObjectToSurfacesTexturesAndPalettes) {
  MapSource src;
  src.gfx(0x01000001, {0x08000001, 0x08000002, 0x08000003});
  src.files[0x08000001] = wg::encode_surface(wg::Surface::colour(0xFF00FF00));
  src.surface(0x08000002, 0x05000001, 0x04000001);
  src.surface(0x08000003, 0x05000002, 0);  // palette 0: no palette key
  src.surface_texture(0x05000001, {0x06000001, 0x06000002, 0x06000003});
  src.surface_texture(0x05000002, {0x06000010});
  src.texture(0x06000003, 41, 0x04000002);
  src.texture(0x06000010, 101, 0);          // a present palette id 0 is kept
  src.texture(0x06000001, 41, 0x04000099);  // not the last texture: never reached

  EXPECT_THAT(walked(src, 0x01000001),
              UnorderedElementsAreArray(Ids{0x01000001, 0x08000001, 0x08000002, 0x08000003, 0x04000001,
                                            0x05000001, 0x06000003, 0x04000002, 0x05000002, 0x06000010, 0}));
  // 0x08000003 is read only after the whole subtree of 0x08000002 has been read.
  EXPECT_THAT(src.fetched, ElementsAreArray(Ids{0x01000001, 0x08000001, 0x08000002, 0x05000001, 0x06000003,
                                                0x08000003, 0x05000002, 0x06000010}))
      << "depth-first in file order; palettes and the other textures are never fetched";
}

// Each root stops at the first record that cannot be followed. The ids met on the way are still
// kept, and no error comes out of the walk.
TEST(Walk, BranchesEndQuietly) {
  struct Case {
    const char* name;
    std::uint32_t root;
    Ids expected;
  };
  MapSource src;
  // This record is a valid textured surface, but it sits under an id with top byte 3, and the walk
  // is expected not to follow it.
  src.files[0x03000001] = wg::encode_surface(wg::Surface::textured(0x05000001, 0x04000001));
  src.gfx(0x01000010, {0x08000010});
  src.files[0x08000010] = wg::encode_surface(wg::Surface::colour(1));
  src.gfx(0x01000020, {0x08000020});
  src.surface(0x08000020, 0x05000020, 0);
  src.surface_texture(0x05000020, {});
  src.gfx(0x01000030, {0x08000030});
  src.surface(0x08000030, 0x05000030, 0);
  src.surface_texture(0x05000030, {0x06000030});
  // The expected keys hold this texture but not 0x04000030, so for format 20 the palette bytes are
  // not read as a palette id.
  src.texture(0x06000030, 20, 0x04000030);  // format without palette id: trailing bytes
  src.gfx(0x01000040, {0x08000040});
  src.surface(0x08000040, 0x05000040, 0);
  src.surface_texture(0x05000040, {0x06000040});
  src.files[0x06000040] = {1, 2, 3};  // unparsable texture
  src.files[0x01000050] = Bytes(16, 0);
  // The surface list needs 8 + 1 + 2 * 4 = 17 bytes but only 16 are present, so the gfx object is
  // kept with no surfaces.
  src.files[0x01000050][8] = 2;  // two surfaces declared, 17 bytes needed
  Bytes negative = wg::encode_setup_model({.id = 0x02000060, .part_ids = {0x01000010}});
  // Writes 0xFFFFFFFF at byte offset 24 of the encoded setup. The case expects the setup to be
  // unparsable after this, so its part 0x01000010 is never reached.
  wg::RecordBytes::patch_u32(negative, 12 + 4 + 8, 0xFFFFFFFF);
  src.files[0x02000060] = negative;

  const Case cases[] = {
      {"top byte 3, present", 0x03000001, {0x03000001}},
      {"top byte 3, missing", 0x03000002, {0x03000002}},
      {"missing gfx object", 0x01000099, {0x01000099}},
      {"missing setup", 0x02000099, {0x02000099}},
      {"colour surface", 0x01000010, {0x01000010, 0x08000010}},
      {"empty texture list", 0x01000020, {0x01000020, 0x08000020, 0x05000020}},
      {"texture without palette", 0x01000030, {0x01000030, 0x08000030, 0x05000030, 0x06000030}},
      {"unparsable texture", 0x01000040, {0x01000040, 0x08000040, 0x05000040, 0x06000040}},
      {"surface list too short", 0x01000050, {0x01000050}},
      {"unparsable setup", 0x02000060, {0x02000060}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(walked(src, c.root), UnorderedElementsAreArray(c.expected));
  }
}

TEST(Walk, KeysAlreadyInTheSetAreNeverFetched) {
  MapSource src;
  src.gfx(0x01000001, {0x08000001});
  src.surface(0x08000001, 0x05000001, 0);
  KeepSet keep;
  // A root already in the set is neither fetched nor followed, so a caller can seed the set to
  // keep ids out of a walk.
  keep.insert(kPortal, 0x01000001);
  walk_model(src, 0x01000001, keep, 0);
  EXPECT_EQ(keep.size(), 1u);
  EXPECT_TRUE(src.fetched.empty());

  // The same id in another namespace does not count.
  KeepSet other;
  other.insert("eor/cell", 0x01000001);
  walk_model(src, 0x01000001, other, 0);
  // The root is followed here because only a key in the portal namespace counts as already seen.
  EXPECT_TRUE(other.contains(kPortal, 0x08000001));
}

// Both surfaces share surface texture 0x05000001. Whether that file is missing or is 12 zero
// bytes, it is fetched once and kept, and both palettes are still kept.
TEST(Walk, FailedSurfaceTextureIsNotRetried) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "unparsable" : "missing");
    MapSource src;
    src.gfx(0x01000001, {0x08000001, 0x08000002});
    src.surface(0x08000001, 0x05000001, 0x04000001);
    src.surface(0x08000002, 0x05000001, 0x04000002);
    if (present) src.files[0x05000001] = Bytes(12, 0);
    EXPECT_THAT(walked(src, 0x01000001), UnorderedElementsAreArray(Ids{0x01000001, 0x08000001, 0x08000002,
                                                                       0x05000001, 0x04000001, 0x04000002}));
    EXPECT_EQ(src.fetch_count(0x05000001), 1u);
  }
}

// S0 -> S1 -> S2 -> S3 -> {S4 -> S5, G}: S4 and G are met at depth 4.
MapSource nested_setups() {
  MapSource src;
  src.setup(0x02000000, {0x02000001});
  src.setup(0x02000001, {0x02000002});
  src.setup(0x02000002, {0x02000003});
  // S3 sits at depth 3, so its two parts, S4 and G, are met at depth 4.
  src.setup(0x02000003, {0x02000004, 0x01000004});
  src.setup(0x02000004, {0x02000005});
  src.setup(0x02000005, {0x01000005});
  src.gfx(0x01000004, {0x08000004});
  src.surface(0x08000004, 0x05000004, 0x04000004);
  src.surface_texture(0x05000004, {0x06000004});
  src.texture(0x06000004, 41, 0x04000044);
  src.gfx(0x01000005, {});
  return src;
}

// S4 is kept at depth 4, but its part S5 would sit at depth 5 and is never fetched. Everything
// below G is still kept even though it lies more than four steps from the root.
TEST(Walk, StopsBelowDepthFour) {
  MapSource src = nested_setups();
  const Ids below_s3 = {0x02000004, 0x01000004, 0x08000004, 0x05000004, 0x04000004, 0x06000004, 0x04000044};
  Ids all = {0x02000000, 0x02000001, 0x02000002, 0x02000003};
  all.insert(all.end(), below_s3.begin(), below_s3.end());
  EXPECT_THAT(walked(src, 0x02000000), UnorderedElementsAreArray(all));
  EXPECT_EQ(src.fetch_count(0x02000005), 0u);

  // Starting deeper changes nothing about the rule: depth 5 does nothing at all.
  KeepSet keep;
  // Starting at depth 5 keeps nothing, not even the root.
  walk_model(src, 0x02000003, keep, 5);
  EXPECT_TRUE(keep.empty());
}

// A key is never visited twice, so the depth at which an id is first met decides how far below it
// the walk reaches.
TEST(Walk, FirstVisitDecides) {
  MapSource src = nested_setups();
  src.setup(0x02000100, {0x02000004});  // S4 directly below a root: depth 1
  KeepSet keep;
  walk_model(src, 0x02000000, keep, 0);
  const std::size_t after_first = keep.size();
  // S4 is already in the set, so this root adds only itself.
  walk_model(src, 0x02000100, keep, 0);
  EXPECT_EQ(keep.size(), after_first + 1);
  EXPECT_FALSE(keep.contains(kPortal, 0x02000005));

  // In the other order S4 is walked at depth 1 and its part comes in.
  KeepSet reversed;
  walk_model(src, 0x02000100, reversed, 0);
  walk_model(src, 0x02000000, reversed, 0);
  EXPECT_TRUE(reversed.contains(kPortal, 0x02000005));
  EXPECT_TRUE(reversed.contains(kPortal, 0x01000005));
}

TEST(Walk, SharedPartsAreFetchedOnce) {
  MapSource src;
  // G appears twice in the setup's part list, and the setup also lists itself. Checking the set
  // before each fetch is what ends the cycle.
  src.setup(0x02000001, {0x01000001, 0x01000001, 0x02000001});  // repeats and a cycle
  src.gfx(0x01000001, {0x08000001, 0x08000001});
  src.surface(0x08000001, 0x05000001, 0);
  src.surface_texture(0x05000001, {0x06000001});
  src.texture(0x06000001, 20, std::nullopt);
  EXPECT_THAT(walked(src, 0x02000001),
              UnorderedElementsAreArray(Ids{0x02000001, 0x01000001, 0x08000001, 0x05000001, 0x06000001}));
  // Every logged id must appear in the log exactly once.
  for (auto id : src.fetched) EXPECT_EQ(src.fetch_count(id), 1u) << std::hex << id;
}

// Eight filler bytes, the count bytes, then `ids` surface ids numbered from 0; cut or
// zero-extended to `total` bytes when given.
Bytes gfx_head(std::initializer_list<std::uint8_t> count_bytes, std::size_t ids, std::size_t total = 0) {
  wg::RecordBytes out;
  // The 0xAA filler shows the reader skips the first 8 bytes whatever they hold.
  for (int i = 0; i < 8; ++i) out.u8(0xAA);
  for (auto c : count_bytes) out.u8(c);
  for (std::size_t i = 0; i < ids; ++i) out.u32(static_cast<std::uint32_t>(i));
  Bytes b = out.take();
  // A total of 0 leaves the bytes as built; any other total cuts the bytes to that length or pads
  // them with zeros.
  if (total != 0) b.resize(total, 0);
  return b;
}

// The top bits of the first count byte pick the form. Up to 0x7F the byte is the count. From 0x80
// to 0xBF two bytes are read with the flag masked off: 0x81 0x02 gives 0x0102 = 258. From 0xC0
// four bytes are read: the first two give the high half in the same way, and the next two give the
// low half, least significant byte first. So 0x00 0x01 gives 256 and 0xC0 0x01 gives 0x10000.
TEST(GfxObjectSurfaces, PackedCountForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"8 bytes", Bytes(8, 0), std::nullopt},
      {"no surfaces", gfx_head({0x00}, 0), 0},
      {"one byte, 17 bytes", gfx_head({0x02}, 2), 2},
      {"one byte, 16 bytes", gfx_head({0x02}, 2, 16), std::nullopt},
      {"one byte 0x7F", gfx_head({0x7F}, 0x7F), 0x7F},
      {"two bytes 0x81 0x02", gfx_head({0x81, 0x02}, 258), 258},
      {"two bytes, one id short", gfx_head({0x81, 0x02}, 257), std::nullopt},
      {"two bytes, 9 bytes", gfx_head({0xBF}, 0), std::nullopt},
      {"two bytes 0x80 0x00", gfx_head({0x80, 0x00}, 0), 0},
      {"four bytes low half, 5", gfx_head({0xC0, 0x00, 0x05, 0x00}, 5), 5},
      {"four bytes low half, 256", gfx_head({0xC0, 0x00, 0x00, 0x01}, 256), 256},
      {"four bytes high half", gfx_head({0xC0, 0x01, 0x00, 0x00}, 0x10000), 0x10000},
      {"four bytes, 11 bytes", gfx_head({0xC0, 0x00, 0x00}, 0), std::nullopt},
      {"four bytes, 11 bytes 0xFF", gfx_head({0xFF, 0x00, 0x00}, 0), std::nullopt},
      // Four times this count wraps in 32 bits; it must still be refused.
      {"largest count", gfx_head({0xFF, 0xFF, 0xFF, 0xFF}, 2), std::nullopt},
      {"count 0x3FFFFFFE", gfx_head({0xFF, 0xFF, 0xFE, 0xFF}, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = read_gfx_obj_surfaces(c.bytes);
    ASSERT_EQ(ids.has_value(), c.count.has_value());
    if (!ids) continue;
    ASSERT_EQ(ids->size(), *c.count);
    // Ids numbered from 0 show that, in every form, reading starts right after the count bytes.
    for (std::size_t i = 0; i < ids->size(); ++i) ASSERT_EQ((*ids)[i], i);
  }
}

// Shortest writes the smallest form that holds the count. 5 takes one byte and 258 takes two.
// 0x4000 takes four, since two bytes reach at most 0x3FFF (0xBF 0xFF). Forced forms must decode to
// the same count, and the trailing bytes after the ids must not change the result.
TEST(GfxObjectSurfaces, EncoderWritesEachForm) {
  struct Case {
    wg::SurfaceCountForm form;
    std::size_t count;
    Bytes count_bytes;
  };
  const Case cases[] = {
      {wg::SurfaceCountForm::Shortest, 5, {0x05}},
      {wg::SurfaceCountForm::Shortest, 258, {0x81, 0x02}},
      {wg::SurfaceCountForm::Shortest, 0x4000, {0xC0, 0x00, 0x00, 0x40}},
      {wg::SurfaceCountForm::TwoBytes, 5, {0x80, 0x05}},
      {wg::SurfaceCountForm::FourBytes, 5, {0xC0, 0x00, 0x05, 0x00}},
      {wg::SurfaceCountForm::FourBytes, 256, {0xC0, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    wg::GfxObject gfx{.count_form = c.form, .trailing = {9, 9, 9}};
    for (std::size_t i = 0; i < c.count; ++i)
      gfx.surface_ids.push_back(static_cast<std::uint32_t>(0x08000000 + i));
    const Bytes bytes = wg::encode_gfx_object(gfx);
    // The count bytes follow the 8-byte head.
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(c.count_bytes.size())),
              c.count_bytes);
    auto ids = read_gfx_obj_surfaces(bytes);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, gfx.surface_ids);
  }
}

}  // namespace
}  // namespace tarnwick::dat
