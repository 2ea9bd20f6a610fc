// The bytes of each resource, from the model and a generator seeded by the world seed and
// the file's key: terrain, landblock infos, interior cells, setups, gfx objects, textures,
// surfaces and the rest, each through the asset encoders of assets.hpp where the bake reads
// the record.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "random.hpp"
#include "scales.hpp"
#include "tarnwick/worldgen/assets.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {

namespace {

// Only the first and last components are non-zero, and cos² + sin² = 1, so the quaternion has unit
// length. It is built from half of a random angle in [0, 2π).
Quaternion rotation(Rng& r) {
  const float a = r.real(0, 2 * std::numbers::pi_v<float>);
  return Quaternion{std::cos(a / 2), 0, 0, std::sin(a / 2)};
}

// Horizontal position is drawn from 0 to extent on both axes, and height from -10 to 60.
Frame placement(Rng& r, float extent) {
  return Frame{Vector3{r.real(0, extent), r.real(0, extent), r.real(-10, 60)}, rotation(r)};
}

Vector3 small_vector(Rng& r) {
  return Vector3{r.real(-2, 2), r.real(-2, 2), r.real(-2, 2)};
}

// Ocean blocks get fixed values from content and revision; land blocks get random words and
// heights from a sine wave over a random base. 81 words are followed by 81 height bytes and a
// final zero byte.
std::vector<std::uint8_t> terrain_bytes(Rng& r, std::uint32_t content, std::uint32_t revision) {
  RecordBytes out;
  const bool ocean = content < 16;
  out.u32(ocean ? revision : r.below(4));
  for (int i = 0; i < 81; ++i)
    out.u16(static_cast<std::uint16_t>(ocean ? 0x0044 + content : r.below(32) << 2));
  // The base is drawn for ocean blocks too, even though only land heights use it.
  const float base = r.real(0, 120);
  for (int i = 0; i < 81; ++i) {
    // Example: base 50 at i = 5 gives 50 + 20·sin(1.5) ≈ 69.9 plus up to 8 of noise. The clamp
    // keeps the value inside the byte range before the cast.
    const float h = ocean ? 0.0f : base + 20.0f * std::sin(static_cast<float>(i) * 0.3f) + r.real(0, 8);
    out.u8(static_cast<std::uint8_t>(std::clamp(h, 0.0f, 255.0f)));
  }
  out.u8(0);
  return out.take();
}

std::vector<std::uint8_t> landblock_info_bytes(Rng& r, const WorldLandblock& lb) {
  LandblockInfo info;
  // This is the same key that boot_pack_keys adds for a landblock's info file.
  info.id = landblock_file(lb.id, 0xFFFE);
  info.num_cells = lb.num_cells;
  for (std::uint32_t id : lb.objects) info.objects.push_back(Stab{id, placement(r, 192)});
  for (std::uint32_t id : lb.buildings) {
    // Objects and buildings take their ids from the model and get random placements within 192 on
    // each horizontal axis.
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
  // Bit 0x1 mirrors whether the model gives the landblock restrictions; bit 0x2 is set at random
  // one time in five.
  info.pack_mask = static_cast<std::uint16_t>((lb.restrictions ? 1 : 0) | (r.chance(0.2) ? 0x2 : 0));
  if (lb.restrictions) {
    const std::uint32_t n = r.range(1, 6);
    for (std::uint32_t k = 0; k < n; ++k) info.restrictions.emplace_back(0x7F000000 | r.below(64), r.u32());
    // The bucket size is set only when restriction entries are written.
    info.bucket_size = 8;
  }
  return encode_landblock_info(info);
}

// The counts come first and must match the lists that follow, and the u8 fields cap surfaces and
// portals at 255. The record then holds the surface words, a frame, 8-byte portal records, visible
// cell ids and statics placed within 20 units.
std::vector<std::uint8_t> interior_cell_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t surfaces = r.range(1, 6), portals = r.range(1, 4), visible = r.range(2, 20),
                      statics = r.below(7);
  out.u32(id).u32(r.below(4)).u32(0x0D000001 + r.below(64));
  out.u8(static_cast<std::uint8_t>(surfaces))
      .u8(static_cast<std::uint8_t>(portals))
      .u16(static_cast<std::uint16_t>(visible));
  for (std::uint32_t k = 0; k < surfaces; ++k) out.u16(static_cast<std::uint16_t>(r.below(0x2000)));
  out.u16(static_cast<std::uint16_t>(r.below(16)));
  put_frame(out, placement(r, 192));
  for (std::uint32_t k = 0; k < portals; ++k)
    out.u16(static_cast<std::uint16_t>(r.below(4)))
        .u16(static_cast<std::uint16_t>(r.below(8)))
        .u16(static_cast<std::uint16_t>(0x0100 + r.below(32)))
        .u16(0);
  for (std::uint32_t k = 0; k < visible; ++k) out.u16(static_cast<std::uint16_t>(0x0100 + r.below(48)));
  out.u32(statics);
  for (std::uint32_t k = 0; k < statics; ++k) {
    out.u32(0x02000001 + r.below(4096));
    put_frame(out, placement(r, 20));
  }
  return out.take();
}

// Type 5 comes up one time in four on top of the uniform draw, which can also produce 5.
AnimationHook hook(Rng& r) {
  AnimationHook h;
  h.hook_type = r.chance(0.25) ? 5 : r.below(27);
  h.header_word = r.below(3);
  if (h.hook_type == 5) {
    // One byte, then a uint16 whose bit 15 announces a second uint16.
    h.data = {static_cast<std::uint8_t>(r.below(256)), static_cast<std::uint8_t>(r.below(256)),
              static_cast<std::uint8_t>(r.chance(0.5) ? 0x80 | r.below(128) : r.below(128))};
  }
  // Random bytes pad the data to the length that hook_data_length reports; when it reports none,
  // no padding is added.
  const auto need = hook_data_length(h.hook_type, h.data).value_or(0);
  while (h.data.size() < need) h.data.push_back(static_cast<std::uint8_t>(r.below(256)));
  return h;
}

// The part ids come straight from the model, so boot_pack_keys follows the same parts the encoded
// setup lists.
std::vector<std::uint8_t> setup_bytes(Rng& r, std::uint32_t id, const std::vector<std::uint32_t>& parts) {
  SetupModel s;
  s.id = id;
  s.flags = r.below(4) | (r.chance(0.2) ? 0x8 : 0);
  s.part_ids = parts;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // One part in four gets 0xFFFFFFFF; the others get their own index.
    s.part_words.push_back(r.below(4) == 0 ? 0xFFFFFFFF : static_cast<std::uint32_t>(k));
    s.part_vectors.push_back(Vector3{1, 1, 1});
  }
  const auto locations = [&](auto& table, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
      // The part index draw allows parts.size(), one past the last part.
      table.emplace_back(
          k, LocationType{r.below(static_cast<std::uint32_t>(parts.size()) + 1), placement(r, 2)});
    }
  };
  locations(s.locations_1, r.below(3));
  locations(s.locations_2, r.below(2));
  const std::uint32_t placements = r.range(1, 3);
  for (std::uint32_t k = 0; k < placements; ++k) {
    AnimationFrame f;
    for (std::size_t p = 0; p < parts.size(); ++p) f.frames.push_back(Frame{small_vector(r), rotation(r)});
    const std::uint32_t hooks = r.below(4);
    for (std::uint32_t h = 0; h < hooks; ++h) f.hooks.push_back(hook(r));
    // Placement keys start at 0x65 and rise by one. Each placement holds one frame per part, so
    // the frame count matches part_ids.
    s.placements.emplace_back(0x65 + k, std::move(f));
  }
  for (std::uint32_t k = r.below(3); k > 0; --k)
    s.cyl_spheres.push_back(CylSphere{small_vector(r), r.real(0.1f, 3), r.real(0.5f, 4)});
  for (std::uint32_t k = r.below(4); k > 0; --k)
    s.spheres.push_back(Sphere{small_vector(r), r.real(0.1f, 5)});
  // Three floats are stored as their bit patterns, followed by a plain 0 or 1.
  s.scalars = {std::bit_cast<std::uint32_t>(r.real(0.5f, 3)), std::bit_cast<std::uint32_t>(r.real(0.1f, 2)),
               std::bit_cast<std::uint32_t>(r.real(0.1f, 2)), r.below(2)};
  s.sphere_1 = Sphere{small_vector(r), r.real(0.5f, 6)};
  s.sphere_2 = Sphere{small_vector(r), r.real(0.5f, 6)};
  for (std::uint32_t k = r.below(3); k > 0; --k) {
    s.lights.emplace_back(
        k, LightInfo{placement(r, 2), 0xFF000000 | r.u32() >> 8, r.below(100), r.below(50), r.below(90)});
  }
  // Each optional id is filled three times in ten and is 0 otherwise.
  for (auto& o : s.optional_ids) o = r.chance(0.3) ? 0x03000001 + r.below(4096) : 0;
  return encode_setup_model(s);
}

std::vector<std::uint8_t> gfx_bytes(Rng& r, std::uint32_t id, const WorldGfxObject& g) {
  GfxObject out;
  const std::uint32_t flags = r.below(8);
  // The id and then the flags are stored least significant byte first, e.g. id 0x01000010 becomes
  // 10 00 00 01.
  for (int b = 0; b < 4; ++b) {
    out.leading[b] = static_cast<std::uint8_t>(id >> (8 * b));
    out.leading[4 + b] = static_cast<std::uint8_t>(flags >> (8 * b));
  }
  out.surface_ids = g.surfaces;
  out.count_form = g.count_form;
  RecordBytes mesh;
  // Each vertex holds a position, a fixed normal of (0, 0, 1) and two floats from 0 to 1.
  const std::uint32_t vertices = r.range(4, 40);
  mesh.u32(vertices);
  for (std::uint32_t v = 0; v < vertices; ++v) {
    put_vector3(mesh, small_vector(r));
    put_vector3(mesh, Vector3{0, 0, 1});
    mesh.f32(r.real(0, 1)).f32(r.real(0, 1));
  }
  // Every polygon is a triangle: the 3 matches the three vertex indices written for it.
  const std::uint32_t polygons = vertices / 2;
  mesh.u16(static_cast<std::uint16_t>(polygons));
  for (std::uint32_t p = 0; p < polygons; ++p) {
    mesh.u8(3).u8(0).u16(static_cast<std::uint16_t>(
        r.below(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(g.surfaces.size())))));
    for (int k = 0; k < 3; ++k) mesh.u16(static_cast<std::uint16_t>(r.below(vertices)));
  }
  out.trailing = mesh.take();
  return encode_gfx_object(out);
}

std::vector<std::uint8_t> animation_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t parts = r.range(1, 10), frames = r.range(2, 20);
  out.u32(id).u32(r.below(4)).u32(parts).u32(frames);
  // One frame per part for each animation frame, e.g. 3 parts and 4 frames give 12 frames.
  for (std::uint32_t f = 0; f < frames * parts; ++f) put_frame(out, Frame{small_vector(r), rotation(r)});
  return out.take();
}

std::vector<std::uint8_t> palette_bytes(Rng& r, std::uint32_t id) {
  // Drawing an index below 10 makes 256 entries likely four times in ten, 512 twice, 1024 once and
  // 2048 three times.
  static constexpr std::uint32_t kSizes[] = {256, 256, 256, 256, 512, 512, 1024, 2048, 2048, 2048};
  RecordBytes out;
  const std::uint32_t n = kSizes[r.below(10)];
  out.u32(id).u32(n);
  std::uint32_t colour = r.u32();
  for (std::uint32_t k = 0; k < n; ++k) {
    // A new base colour every 16 entries. Entry k adds k·0x010101 to all three low bytes, e.g. k =
    // 17 adds 0x111111, and the top byte is forced to 0xFF.
    if (k % 16 == 0) colour = r.u32();
    out.u32(0xFF000000 | ((colour + k * 0x010101) & 0xFFFFFF));
  }
  return out.take();
}

// Image data that compresses a little, like real block-compressed pixels: random, with
// runs where a neighbouring block repeats.
void image_data(Rng& r, std::vector<std::uint8_t>& data) {
  r.fill(data);
  // Each whole 64-byte block after the first copies its neighbour three times in eight. Copies can
  // chain into longer runs, and a partial block at the end stays random.
  for (std::size_t at = 64; at + 64 <= data.size(); at += 64) {
    if (r.below(8) < 3)
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at - 64), 64,
                  data.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// Size, format and palette come from the model, so the encoded length matches the model's length
// for the texture.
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
  // Textured surfaces take their surface texture and palette from the model, the same ids
  // boot_pack_keys follows. Colour surfaces get an opaque random colour.
  Surface out = s.textured ? Surface::textured(s.surface_texture, s.palette)
                           : Surface::colour(0xFF000000 | r.u32() >> 8);
  out.surface_type = s.textured ? kTextured[r.below(5)] : kColour[r.below(4)];
  // Translucency is zero eight times in ten and luminosity nine times in ten; both are stored as
  // float bit patterns.
  out.translucency = std::bit_cast<std::uint32_t>(r.chance(0.8) ? 0.0f : r.real(0, 1));
  out.luminosity = std::bit_cast<std::uint32_t>(r.chance(0.9) ? 0.0f : r.real(0, 1));
  out.diffuse = std::bit_cast<std::uint32_t>(r.real(0.6f, 1));
  return encode_surface(out);
}

std::vector<std::uint8_t> surface_texture_bytes(Rng& r, std::uint32_t id,
                                                const std::vector<std::uint32_t>& list) {
  // The texture list keeps the model's order, and boot_pack_keys follows only its last entry.
  return encode_surface_texture(SurfaceTexture{id, r.below(1 << 16), static_cast<std::uint8_t>(r.below(2)), list});
}

std::vector<std::uint8_t> sound_bytes(Rng& r, std::uint32_t id, std::uint32_t max_bytes) {
  // Each sample takes 2 bytes, so the sample data runs from about max_bytes / 16 to max_bytes.
  const std::uint32_t samples = r.range(max_bytes / 32, max_bytes / 2);
  RecordBytes out;
  out.u32(id).u32(18);
  out.u16(1).u16(1).u32(22050).u32(44100).u16(2).u16(16).u16(0);
  // The data length word is the sample count times two, matching the 16-bit samples written below.
  out.u32(samples * 2);
  const float pitch = r.real(0.01f, 0.2f);
  for (std::uint32_t k = 0; k < samples; ++k) {
    // The value stays within about ±8500, which fits in int16; the signed value is stored as its
    // 16-bit pattern.
    const float v = 8000.0f * std::sin(pitch * static_cast<float>(k)) + r.real(-500, 500);
    out.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out.take();
}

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
    // Each structure is followed by vertices / 2 pairs of vertex indices.
    out.u32(vertices / 2);
    for (std::uint32_t p = 0; p < vertices / 2; ++p)
      out.u16(static_cast<std::uint16_t>(r.below(vertices)))
          .u16(static_cast<std::uint16_t>(r.below(vertices)));
  }
  return out.take();
}

std::vector<std::uint8_t> table_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t n = r.range(20, 400);
  out.u32(id).u16(static_cast<std::uint16_t>(n)).u16(64);
  // Keys are k·4 plus a draw below 4, so they rise strictly with k.
  for (std::uint32_t k = 0; k < n; ++k) out.u32(k * 4 + r.below(4)).u32(r.below(0x10000));
  return out.take();
}

std::vector<std::uint8_t> boot_extra_bytes(Rng& r, std::uint32_t id) {
  RecordBytes out;
  const std::uint32_t n = r.range(64, 256);
  out.u32(id).u32(n);
  for (std::uint32_t k = 0; k < n; ++k) out.u32(r.below(256)).u32(0x06000001 + r.below(1024));
  return out.take();
}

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
    // The length counts characters, and each character is then written as one 16-bit value.
    out.u32(r.u32()).u16(static_cast<std::uint16_t>(text.size()));
    for (char c : text) out.u16(static_cast<std::uint16_t>(c));
  }
  return out.take();
}

}  // namespace

std::vector<std::uint8_t> resource_bytes(const WorldModel& w, const WorldResource& res) {
  // Each file gets its own generator from the world seed and its resource, so its bytes do not
  // depend on which other files are produced or in what order. Changing the order of draws inside
  // an encoder changes that file's bytes.
  Rng r = file_rng(w.seed, res);
  const std::uint32_t id = res.key.id;
  switch (res.kind) {
    case ResourceKind::Terrain:
      return terrain_bytes(r, res.content, res.revision);
    case ResourceKind::LandblockInfo:
      // The landblock is looked up from the upper 16 bits of the key id.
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
      // The sound size bound comes from the world's scale parameters.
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
      // String tables write res.content as their id, not the key id.
      return string_table_bytes(r, res.content);
  }
  // Reached only for a kind value outside the cases above.
  return {};
}

}  // namespace tarnwick::worldgen
