// The asset record parsers. The first byte picks the parser, the rest is the record:
//   0 landblock info, 1 setup model, 2 surface, 3 surface texture, 4 texture,
//   5 the surface list of a gfx object.
// A record that parses is written again by the sample-world encoder: surfaces, surface
// textures, textures and gfx surface lists give back the input's own leading bytes;
// landblock info and setup models (whose padding, repeated keys and table order the
// parser drops) reach a fixed point after one encode. A parse that fails puts the reader
// back where the record began.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/file_type/setup_model.hpp"
#include "tarnwick/dat/file_type/surface.hpp"
#include "tarnwick/dat/file_type/surface_texture.hpp"
#include "tarnwick/dat/file_type/texture.hpp"
#include "tarnwick/dat/landblock.hpp"
#include "tarnwick/dat/walk.hpp"
#include "tarnwick/worldgen/assets.hpp"

namespace dat = tarnwick::dat;
namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

namespace {

// True when the encoding is a leading run of the input, so trailing input bytes beyond the record
// are allowed. An empty encoding always passes.
bool is_prefix(const Bytes& encoded, Span input) {
  return encoded.size() <= input.size() && std::equal(encoded.begin(), encoded.end(), input.begin());
}

// Copies field by field. The orientation is passed in w, x, y, z order.
wg::Frame to_wg(const dat::Frame& f) {
  return wg::Frame{.origin = {f.origin.x, f.origin.y, f.origin.z},
                   .orientation = {f.orientation.w, f.orientation.x, f.orientation.y, f.orientation.z}};
}

// Rebuilds the encoder's form of a parsed landblock. The restriction tables are sorted so the
// bytes do not depend on the order in which the parsed tables iterate.
Bytes encode(const dat::LandblockInfo& info) {
  wg::LandblockInfo out{.id = info.id, .num_cells = info.num_cells, .pack_mask = info.pack_mask};
  for (const auto& s : info.objects) out.objects.push_back({.id = s.id, .frame = to_wg(s.frame)});
  for (const auto& b : info.buildings) {
    wg::BuildInfo w{.model_id = b.model_id, .frame = to_wg(b.frame), .num_leaves = b.num_leaves};
    for (const auto& p : b.portals) {
      w.portals.push_back({.flags = p.flags, .other_cell_id = p.other_cell_id, .other_portal_id = p.other_portal_id,
                           .stab_list = p.stab_list});
    }
    out.buildings.push_back(std::move(w));
  }
  if (info.restriction_tables) {
    out.restrictions.assign(info.restriction_tables->tables.begin(), info.restriction_tables->tables.end());
    std::sort(out.restrictions.begin(), out.restrictions.end());
  }
  return wg::encode_landblock_info(out);
}

void landblock(Span in) {
  auto info = dat::LandblockInfo::unpack(in);
  if (!info) {
    FUZZ_CHECK(!info.error().display().empty());
    return;
  }
  // Encode, parse that encoding and encode again. The second encoding must equal the first, which
  // is the fixed point the checks rely on.
  const Bytes once = encode(*info);
  auto again = dat::LandblockInfo::unpack(once);
  FUZZ_CHECK_MSG(again.has_value(), again ? "" : again.error().display());
  FUZZ_CHECK(encode(*again) == once);
  // Without a restriction table nothing is dropped but portal-list padding.
  if ((info->pack_mask & 1) == 0 && std::ranges::all_of(info->buildings, [](const dat::BuildInfo& b) {
        return std::ranges::all_of(b.portals, [](const dat::PortalInternal& p) { return p.stab_list.size() % 2 == 0; });
      })) {
    FUZZ_CHECK(is_prefix(once, in));
  }
}

wg::Vector3 to_wg(const tarnwick::common::Vector3& v) { return {v.x, v.y, v.z}; }
wg::Sphere to_wg(const tarnwick::common::Sphere& s) { return {.center = to_wg(s.center), .radius = s.radius}; }

// Map entries in key order, so that the encoding of a parsed model does not depend on the
// order of an unordered map.
template <class Map, class Convert>
auto sorted_pairs(const Map& map, Convert convert) {
  // decltype does not evaluate its operand, so naming map.begin() is fine even when the map is
  // empty.
  std::vector<std::pair<std::uint32_t, decltype(convert(map.begin()->second))>> out;
  for (const auto& [key, value] : map) out.emplace_back(key, convert(value));
  // Ordered by key alone, so two runs over the same model give the same encoding.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Bytes encode(const dat::SetupModel& m) {
  wg::SetupModel out{.id = m.id, .flags = m.flags, .part_ids = m.part_ids, .part_words = m.part_words};
  for (const auto& v : m.part_vectors) out.part_vectors.push_back(to_wg(v));
  auto location = [](const dat::LocationType& l) { return wg::LocationType{.part_id = l.part_id, .frame = to_wg(l.frame)}; };
  out.locations_1 = sorted_pairs(m.locations_1, location);
  out.locations_2 = sorted_pairs(m.locations_2, location);
  out.placements = sorted_pairs(m.placements, [](const dat::PlacementType& p) {
    wg::AnimationFrame f;
    for (const auto& frame : p.animation_frame.frames) f.frames.push_back(to_wg(frame));
    for (const auto& h : p.animation_frame.hooks) {
      f.hooks.push_back({.hook_type = h.hook_type, .header_word = h.header_word, .data = h.data});
    }
    return f;
  });
  for (const auto& c : m.cyl_spheres) out.cyl_spheres.push_back({.origin = to_wg(c.origin), .radius = c.radius, .height = c.height});
  for (const auto& sp : m.spheres) out.spheres.push_back(to_wg(sp));
  out.scalars = {m.scalar_1, m.scalar_2, m.scalar_3, m.scalar_4};
  out.sphere_1 = to_wg(m.sphere_1);
  out.sphere_2 = to_wg(m.sphere_2);
  out.lights = sorted_pairs(m.lights, [](const dat::LightInfo& l) {
    return wg::LightInfo{.viewer_space_location = to_wg(l.viewer_space_location), .color = l.color,
                         .intensity = l.intensity, .falloff = l.falloff, .cone_angle = l.cone_angle};
  });
  // An absent optional id is written as 0.
  out.optional_ids = {m.optional_id_1.value_or(0), m.optional_id_2.value_or(0), m.optional_id_3.value_or(0),
                      m.optional_id_4.value_or(0), m.optional_id_5.value_or(0)};
  return wg::encode_setup_model(out);
}

void setup(Span in) {
  tarnwick::common::RecordReader r(in);
  auto model = dat::SetupModel::unpack(r);
  if (!model) {
    FUZZ_CHECK(r.position() == 0);
    FUZZ_CHECK(!model.error().display().empty());
    return;
  }
  FUZZ_CHECK(r.position() <= in.size());
  const Bytes once = encode(*model);
  // The encoding may be shorter than what the parser consumed, because dropped padding and
  // repeated keys are not written back. It must never be longer.
  FUZZ_CHECK(once.size() <= r.position());
  tarnwick::common::RecordReader again(once);
  auto reparsed = dat::SetupModel::unpack(again);
  FUZZ_CHECK_MSG(reparsed.has_value(), reparsed ? "" : reparsed.error().display());
  // The reparse must consume the encoding exactly, with no bytes left over.
  FUZZ_CHECK(again.position() == once.size());
  FUZZ_CHECK(encode(*reparsed) == once);
}

void surface(Span in) {
  auto s = dat::Surface::unpack(in);
  if (!s) return;
  // A parsed surface has exactly one of texture references or a colour. An absent colour is
  // encoded as 0.
  FUZZ_CHECK(s->texture_refs.has_value() != s->color_value.has_value());
  wg::Surface w{.surface_type = s->surface_type,
                .color_value = s->color_value.value_or(0),
                .translucency = s->translucency,
                .luminosity = s->luminosity,
                .diffuse = s->diffuse};
  if (s->texture_refs) {
    w.orig_texture_id = s->texture_refs->orig_texture_id;
    w.orig_palette_id = s->texture_refs->orig_palette_id;
  }
  FUZZ_CHECK(is_prefix(wg::encode_surface(w), in));
}

void surface_texture(Span in) {
  auto s = dat::SurfaceTexture::unpack(in);
  if (!s) return;
  const wg::SurfaceTexture w{
      .id = s->id, .unknown_int = s->unknown_int, .unknown_byte = s->unknown_byte, .textures = s->textures};
  FUZZ_CHECK(is_prefix(wg::encode_surface_texture(w), in));
}

void texture(Span in) {
  auto t = dat::Texture::unpack(in);
  if (!t) {
    FUZZ_CHECK(!t.error().display().empty());
    return;
  }
  // The declared length must be non-negative and equal the source data size. The palette id must
  // be present exactly when the raw format calls for one.
  FUZZ_CHECK(t->length >= 0 && static_cast<std::size_t>(t->length) == t->source_data.size());
  FUZZ_CHECK(t->default_palette_id.has_value() == dat::Texture::has_palette_id(t->format_raw));
  const wg::Texture w{.id = t->id,
                      .unknown = t->unknown,
                      .width = t->width,
                      .height = t->height,
                      .format_raw = t->format_raw,
                      .source_data = t->source_data,
                      .default_palette_id = t->default_palette_id};
  FUZZ_CHECK(is_prefix(wg::encode_texture(w), in));
}

void gfx_surfaces(Span in) {
  auto ids = dat::read_gfx_obj_surfaces(in);
  if (!ids) return;
  // A successful read implies 8 leading bytes plus at least one count byte. Those 8 bytes are
  // copied verbatim.
  FUZZ_CHECK(in.size() >= 9);
  wg::GfxObject w{.surface_ids = *ids};
  std::copy_n(in.begin(), 8, w.leading.begin());
  const std::uint8_t b = in[8];
  // The count's width comes from its first byte: below 0x80 is one byte, 0x80..0xBF is two, and
  // 0xC0 and above is four. For example, 0x9A gives TwoBytes.
  w.count_form = b < 0x80 ? wg::SurfaceCountForm::OneByte
                 : b < 0xC0 ? wg::SurfaceCountForm::TwoBytes
                            : wg::SurfaceCountForm::FourBytes;
  FUZZ_CHECK(is_prefix(wg::encode_gfx_object(w), in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, so there is nothing to test.
  if (size == 0) return 0;
  const Span in(data + 1, size - 1);
  // Taking the value modulo 6 maps every selector byte to a parser. A selector of 8 reaches case
  // 2, the surface parser.
  switch (data[0] % 6) {
    case 0: landblock(in); break;
    case 1: setup(in); break;
    case 2: surface(in); break;
    case 3: surface_texture(in); break;
    case 4: texture(in); break;
    case 5: gfx_surfaces(in); break;
  }
  return 0;
}
