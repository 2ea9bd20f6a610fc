/*
 * Turns the world's asset records into their stored byte layouts by appending fields to a
 * RecordBytes buffer and taking the result. Small put_ helpers write vectors, quaternions,
 * spheres, frames, portals and locations in a fixed field order, and the encode_ functions combine
 * them into landblock infos, setups, gfx objects, surfaces, surface textures and textures. Several
 * fields appear only when a bit in the same record is set: pack_mask bit 0, setup flag bits 0 and
 * 1, and surface_type bits 1 and 2. A reader must test the same bits to find where the following
 * fields start.
 */
#include "tarnwick/worldgen/assets.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick::worldgen {

void put_vector3(RecordBytes& out, const Vector3& v) {
  out.f32(v.x).f32(v.y).f32(v.z);
}

// The order is w first, then x, y, z.
void put_quaternion(RecordBytes& out, const Quaternion& q) {
  out.f32(q.w).f32(q.x).f32(q.y).f32(q.z);
}

void put_sphere(RecordBytes& out, const Sphere& s) {
  put_vector3(out, s.center);
  out.f32(s.radius);
}

void put_frame(RecordBytes& out, const Frame& f) {
  put_vector3(out, f.origin);
  put_quaternion(out, f.orientation);
}

namespace {

template <class T>
std::uint32_t count_of(const std::vector<T>& v) {
  return static_cast<std::uint32_t>(v.size());
}

void put_portal(RecordBytes& out, const PortalInternal& p) {
  out.u16(p.flags).u16(p.other_cell_id).u16(p.other_portal_id);
  out.u16(static_cast<std::uint16_t>(p.stab_list.size()));
  for (auto s : p.stab_list) out.u16(s);
  if (p.stab_list.size() % 2 != 0) out.zeros(2);  // keeps every portal a multiple of 4 bytes
}

void put_location(RecordBytes& out, const LocationType& l) {
  out.u32(l.part_id);
  put_frame(out, l.frame);
}

void put_locations(RecordBytes& out, const std::vector<std::pair<std::uint32_t, LocationType>>& table) {
  out.u32(count_of(table));
  for (const auto& [key, loc] : table) {
    out.u32(key);
    put_location(out, loc);
  }
}

// Payload bytes of each hook type 0..26 (type 5 is the 3-byte short form here).
constexpr std::array<std::uint8_t, 27> kHookPayload = {0, 4, 4, 28, 0, 3, 4,  16, 12, 16, 12, 16, 8, 40,
                                                       4, 4, 4, 0,  4, 8, 12, 16, 12, 8,  12, 4,  40};

}  // namespace

// Pads the payload so that the 8-byte hook header plus its payload is a multiple of 4. For type 3
// the payload is 28, and 36 is already aligned, so the result is 28. For the long type 5 form the
// payload is 5; (8 + 5) % 4 = 1 gives 3 bytes of padding, so the result is 8. Types 27 and above
// give nullopt.
std::optional<std::size_t> hook_data_length(std::uint32_t hook_type, std::span<const std::uint8_t> data) {
  if (hook_type >= kHookPayload.size()) return std::nullopt;
  std::size_t payload = kHookPayload[hook_type];
  // The 5-byte form is chosen only when at least three data bytes exist and bit 7 of the third
  // byte is set.
  if (hook_type == 5 && data.size() >= 3 && (data[2] & 0x80) != 0) payload = 5;
  return payload + (4 - (8 + payload) % 4) % 4;
}

// Always writes exactly part_count frames: missing ones become a default Frame and extra ones are
// dropped. Hook data is only ever padded with zeros up to hook_data_length, never cut, and an
// unknown hook type gets no padding.
void put_animation_frame(RecordBytes& out, const AnimationFrame& frame, std::size_t part_count) {
  for (std::size_t i = 0; i < part_count; ++i)
    put_frame(out, i < frame.frames.size() ? frame.frames[i] : Frame{});
  out.u32(count_of(frame.hooks));
  for (const auto& hook : frame.hooks) {
    out.u32(hook.hook_type).u32(hook.header_word).bytes(hook.data);
    if (auto need = hook_data_length(hook.hook_type, hook.data); need && *need > hook.data.size()) {
      out.zeros(*need - hook.data.size());
    }
  }
}

std::vector<std::uint8_t> encode_landblock_info(const LandblockInfo& info) {
  RecordBytes out;
  out.u32(info.id).u32(info.num_cells).u32(count_of(info.objects));
  for (const auto& stab : info.objects) {
    out.u32(stab.id);
    put_frame(out, stab.frame);
  }
  // The building count is narrowed to 16 bits and shares a 4-byte word with pack_mask.
  out.u16(static_cast<std::uint16_t>(info.buildings.size())).u16(info.pack_mask);
  for (const auto& b : info.buildings) {
    out.u32(b.model_id);
    put_frame(out, b.frame);
    out.u32(b.num_leaves).u32(count_of(b.portals));
    for (const auto& p : b.portals) put_portal(out, p);
  }
  // The restriction table, with its own 16-bit count and bucket_size, exists only when bit 0 of
  // pack_mask is set.
  if ((info.pack_mask & 1) != 0) {
    out.u16(static_cast<std::uint16_t>(info.restrictions.size())).u16(info.bucket_size);
    for (const auto& [key, value] : info.restrictions) out.u32(key).u32(value);
  }
  return out.take();
}

std::vector<std::uint8_t> encode_setup_model(const SetupModel& setup) {
  // The part count fixes the length of the per-part word and vector arrays and the frame count of
  // each placement. Short arrays are padded with zeros and long ones truncated.
  const std::size_t parts = setup.part_ids.size();
  RecordBytes out;
  out.u32(setup.id).u32(setup.flags).u32(static_cast<std::uint32_t>(parts));
  for (auto id : setup.part_ids) out.u32(id);
  if ((setup.flags & 1) != 0) {
    for (std::size_t i = 0; i < parts; ++i) out.u32(i < setup.part_words.size() ? setup.part_words[i] : 0);
  }
  if ((setup.flags & 2) != 0) {
    for (std::size_t i = 0; i < parts; ++i) {
      put_vector3(out, i < setup.part_vectors.size() ? setup.part_vectors[i] : Vector3{});
    }
  }
  put_locations(out, setup.locations_1);
  put_locations(out, setup.locations_2);
  out.u32(count_of(setup.placements));
  for (const auto& [key, frame] : setup.placements) {
    out.u32(key);
    put_animation_frame(out, frame, parts);
  }
  out.u32(count_of(setup.cyl_spheres));
  for (const auto& c : setup.cyl_spheres) {
    put_vector3(out, c.origin);
    out.f32(c.radius).f32(c.height);
  }
  out.u32(count_of(setup.spheres));
  for (const auto& s : setup.spheres) put_sphere(out, s);
  // scalars and optional_ids carry no count, so a reader must already know their lengths.
  for (auto s : setup.scalars) out.u32(s);
  put_sphere(out, setup.sphere_1);
  put_sphere(out, setup.sphere_2);
  out.u32(count_of(setup.lights));
  for (const auto& [key, light] : setup.lights) {
    out.u32(key);
    put_frame(out, light.viewer_space_location);
    out.u32(light.color).u32(light.intensity).u32(light.falloff).u32(light.cone_angle);
  }
  for (auto id : setup.optional_ids) out.u32(id);
  return out.take();
}

// Shortest picks the smallest form that fits. For example, 200 becomes the two bytes 0x80 0xC8,
// and 0x4000 or more takes four bytes. An explicit form masks the count, so OneByte keeps 7 bits
// and TwoBytes keeps 14.
void put_packed_count(RecordBytes& out, std::uint32_t count, SurfaceCountForm form) {
  if (form == SurfaceCountForm::Shortest) {
    form = count < 0x80     ? SurfaceCountForm::OneByte
           : count < 0x4000 ? SurfaceCountForm::TwoBytes
                            : SurfaceCountForm::FourBytes;
  }
  switch (form) {
    case SurfaceCountForm::OneByte:
      out.u8(static_cast<std::uint8_t>(count & 0x7F));
      break;
    case SurfaceCountForm::TwoBytes:
      out.u8(static_cast<std::uint8_t>(0x80 | ((count >> 8) & 0x3F))).u8(static_cast<std::uint8_t>(count));
      break;
    default:
      // High half high byte first, low half low byte first.
      out.u8(static_cast<std::uint8_t>(0xC0 | ((count >> 24) & 0x3F)))
          .u8(static_cast<std::uint8_t>(count >> 16))
          .u8(static_cast<std::uint8_t>(count))
          .u8(static_cast<std::uint8_t>(count >> 8));
      break;
  }
}

std::vector<std::uint8_t> encode_gfx_object(const GfxObject& gfx) {
  RecordBytes out;
  // The leading and trailing bytes are copied verbatim around the packed count and the 4-byte
  // surface ids.
  out.bytes(gfx.leading);
  put_packed_count(out, count_of(gfx.surface_ids), gfx.count_form);
  for (auto id : gfx.surface_ids) out.u32(id);
  out.bytes(gfx.trailing);
  return out.take();
}

std::vector<std::uint8_t> encode_surface(const Surface& s) {
  RecordBytes out;
  out.u32(s.surface_type);
  // A type with bit 1 or bit 2 set stores texture and palette ids in place of one colour value,
  // making the record 4 bytes longer.
  if ((s.surface_type & 0x6) != 0) {
    out.u32(s.orig_texture_id).u32(s.orig_palette_id);
  } else {
    out.u32(s.color_value);
  }
  out.u32(s.translucency).u32(s.luminosity).u32(s.diffuse);
  return out.take();
}

std::vector<std::uint8_t> encode_surface_texture(const SurfaceTexture& st) {
  RecordBytes out;
  // The single byte after unknown_int leaves the count and ids that follow off 4-byte alignment.
  out.u32(st.id).u32(st.unknown_int).u8(st.unknown_byte).u32(count_of(st.textures));
  for (auto id : st.textures) out.u32(id);
  return out.take();
}

std::vector<std::uint8_t> encode_texture(const Texture& t) {
  RecordBytes out;
  out.u32(t.id).u32(t.unknown).u32(t.width).u32(t.height).u32(t.format_raw);
  out.u32(count_of(t.source_data)).bytes(t.source_data);
  // The palette id is appended with no flag or count before it, so only its presence changes the
  // record length.
  if (t.default_palette_id) out.u32(*t.default_palette_id);
  return out.take();
}

}  // namespace tarnwick::worldgen
