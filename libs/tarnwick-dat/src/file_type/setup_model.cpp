/*
 * Parses a setup model, each part in a fixed order: header words, per-part lists, two keyed
 * location tables, keyed placements, collision shapes, four scalars, two spheres, keyed lights and
 * five optional id slots. The part count read near the top sizes every per-part list and the frame
 * list inside each placement. Every counted or keyed section goes through read_counted or
 * read_keyed with a minimum element size, so storage is reserved only when the remaining bytes
 * could hold the declared count. SetupModel::read runs the whole body inside r.restoring, as do
 * AnimationHook::read and AnimationFrame::read.
 */
#include "tarnwick/dat/file_type/setup_model.hpp"

#include <fmt/format.h>

#include <array>

#include "file_type/counted_list.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;
using detail::read_counted;
using detail::read_keyed;

namespace {

// Payload bytes that follow the 8-byte header of each hook type. Type 5 is listed with its
// short form; a set bit 15 in its u16 adds a second u16.
constexpr std::array<std::uint8_t, AnimationHook::kMaxType + 1> kHookPayload = {
    0, 4, 4, 28, 0, 3, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40,
};

// Minimum bytes of one Frame as read by read_frame. It is the reserve hint for part frames and a
// term of each placement's minimum size.
constexpr std::uint64_t kFrameSize = 28;
// A hook's fixed header is two u32s, its type and header_word; the payload varies by type and may
// be empty.
constexpr std::uint64_t kHookMinSize = 8;

// A zero word leaves the slot unchanged, and any other value is stored. The raw value is returned,
// but the callers only use TRY to pass on a read error.
ReadResult<std::uint32_t> read_optional_slot(RecordReader& r, std::optional<std::uint32_t>& slot) {
  const std::uint32_t v = TRY(r.u32());
  if (v != 0) slot = v;
  return v;
}

ReadResult<SetupModel> read_setup_body(RecordReader& r) {
  SetupModel s;
  s.id = TRY(r.u32());
  s.flags = TRY(r.u32());
  // One count shared by part_ids, part_words, part_vectors and the frame list of every placement.
  const std::uint32_t parts = TRY(r.u32());
  s.part_ids = TRY(read_counted<std::uint32_t>(r, parts, 4, [&] { return r.u32(); }));
  // Flag bit 0x1 adds one u32 per part after the part ids.
  if ((s.flags & 0x1) != 0) {
    s.part_words = TRY(read_counted<std::uint32_t>(r, parts, 4, [&] { return r.u32(); }));
  }
  // Flag bit 0x2 adds one 12-byte vector per part, after part_words when both bits are set.
  if ((s.flags & 0x2) != 0) {
    s.part_vectors =
        TRY(read_counted<common::Vector3>(r, parts, 12, [&] { return common::read_vector3(r); }));
  }
  using Locations = std::unordered_map<std::uint32_t, LocationType>;
  // Each entry is a u32 key and a LocationType: a 4-byte part id plus a 28-byte frame, so 4 + 32
  // bytes at least. A repeated key keeps the later entry.
  const std::uint32_t n_loc_1 = TRY(r.u32());
  s.locations_1 = TRY(read_keyed<Locations>(r, n_loc_1, 4 + 32, [&] { return LocationType::read(r); }));
  const std::uint32_t n_loc_2 = TRY(r.u32());
  s.locations_2 = TRY(read_keyed<Locations>(r, n_loc_2, 4 + 32, [&] { return LocationType::read(r); }));

  // The count is signed in the data. A negative value is rejected here with the model id, because
  // casting it to u64 would turn it into a huge count.
  const std::int32_t n_placements = TRY(r.i32());
  if (n_placements < 0) {
    return std::unexpected(
        r.error(fmt::format("SetupModel 0x{:08X} declared negative placement count {}", s.id, n_placements)));
  }
  // key, the part frames and the hook count
  const std::uint64_t placement_min = 4 + kFrameSize * parts + 4;
  s.placements = TRY(read_keyed<std::unordered_map<std::uint32_t, PlacementType>>(
      r, static_cast<std::uint64_t>(n_placements), placement_min,
      [&]() -> ReadResult<PlacementType> { return PlacementType{TRY(AnimationFrame::read(r, parts))}; }));

  const std::uint32_t n_cyl = TRY(r.u32());
  // A CylSphere is a 12-byte origin and two f32s, 20 bytes in all.
  s.cyl_spheres = TRY(read_counted<CylSphere>(r, n_cyl, 20, [&] { return CylSphere::read(r); }));
  const std::uint32_t n_spheres = TRY(r.u32());
  s.spheres = TRY(read_counted<common::Sphere>(r, n_spheres, 16, [&] { return common::read_sphere(r); }));
  s.scalar_1 = TRY(r.u32());
  s.scalar_2 = TRY(r.u32());
  s.scalar_3 = TRY(r.u32());
  s.scalar_4 = TRY(r.u32());
  s.sphere_1 = TRY(common::read_sphere(r));
  s.sphere_2 = TRY(common::read_sphere(r));
  const std::uint32_t n_lights = TRY(r.u32());
  // Each light entry is a u32 key and a LightInfo of a 28-byte frame and four u32s, 4 + 44 bytes.
  s.lights = TRY(read_keyed<std::unordered_map<std::uint32_t, LightInfo>>(
      r, n_lights, 4 + 44, [&] { return LightInfo::read(r); }));
  // Each slot takes 4 bytes even when it holds zero, so all five are always consumed.
  TRY(read_optional_slot(r, s.optional_id_1));
  TRY(read_optional_slot(r, s.optional_id_2));
  TRY(read_optional_slot(r, s.optional_id_3));
  TRY(read_optional_slot(r, s.optional_id_4));
  TRY(read_optional_slot(r, s.optional_id_5));
  return s;
}

}  // namespace

// The type is checked against kMaxType before it indexes kHookPayload. For example, type 5 with
// bit 15 clear reads 8 + 1 + 2 = 11 bytes, then pads by (4 - 11 % 4) % 4 = 1 byte to 12. With bit
// 15 set it reads 13 bytes and pads by 3 to 16. Type 3 reads 8 + 28 = 36 bytes and needs no
// padding.
ReadResult<AnimationHook> AnimationHook::read(RecordReader& r) {
  return r.restoring([&]() -> ReadResult<AnimationHook> {
    const std::size_t start = r.position();
    AnimationHook h;
    h.hook_type = TRY(r.u32());
    h.header_word = TRY(r.u32());
    if (h.hook_type > kMaxType) {
      return std::unexpected(r.error(fmt::format("Unsupported AnimationHook type: 0x{:08X}", h.hook_type)));
    }
    const std::size_t payload_start = r.position();
    if (h.hook_type == 5) {
      TRY(r.u8());
      const std::uint16_t first = TRY(r.u16());
      if ((first & 0x8000) != 0) TRY(r.u16());
    } else {
      TRY(r.bytes(kHookPayload[h.hook_type]));
    }
    // Alignment counts from the hook's own first byte, not from the start of the file.
    const std::size_t align = (4 - (r.position() - start) % 4) % 4;
    TRY(r.bytes(align));
    // data holds the payload and its padding but not the 8-byte header, because it starts at
    // payload_start.
    const auto stored = r.data().subspan(payload_start, r.position() - payload_start);
    h.data.assign(stored.begin(), stored.end());
    return h;
  });
}

// Reads part_count frames, then a u32 hook count and that many hooks. The caller must pass the
// model's part count, because the frame list carries no count of its own.
ReadResult<AnimationFrame> AnimationFrame::read(RecordReader& r, std::uint32_t part_count) {
  return r.restoring([&]() -> ReadResult<AnimationFrame> {
    AnimationFrame f;
    f.frames = TRY(read_counted<Frame>(r, part_count, kFrameSize, [&] { return read_frame(r); }));
    const std::uint32_t hook_count = TRY(r.u32());
    f.hooks =
        TRY(read_counted<AnimationHook>(r, hook_count, kHookMinSize, [&] { return AnimationHook::read(r); }));
    return f;
  });
}

ReadResult<CylSphere> CylSphere::read(RecordReader& r) {
  auto rec = r.record("CylSphere");
  CylSphere c;
  c.origin = TRY(rec.field("origin", [&] { return common::read_vector3(r); }));
  c.radius = TRY(rec.field("radius", [&] { return r.f32(); }));
  c.height = TRY(rec.field("height", [&] { return r.f32(); }));
  return c;
}

// A part id and a frame, 32 bytes, matching the 4 + 32 entry minimum used for the location tables.
ReadResult<LocationType> LocationType::read(RecordReader& r) {
  auto rec = r.record("LocationType");
  LocationType l;
  l.part_id = TRY(rec.field("part_id", [&] { return r.u32(); }));
  l.frame = TRY(rec.field("frame", [&] { return read_frame(r); }));
  return l;
}

// A frame and four u32s, 44 bytes, matching the light entry minimum.
ReadResult<LightInfo> LightInfo::read(RecordReader& r) {
  auto rec = r.record("LightInfo");
  LightInfo l;
  l.viewer_space_location = TRY(rec.field("viewer_space_location", [&] { return read_frame(r); }));
  l.color = TRY(rec.field("color", [&] { return r.u32(); }));
  l.intensity = TRY(rec.field("intensity", [&] { return r.u32(); }));
  l.falloff = TRY(rec.field("falloff", [&] { return r.u32(); }));
  l.cone_angle = TRY(rec.field("cone_angle", [&] { return r.u32(); }));
  return l;
}

ReadResult<SetupModel> SetupModel::read(RecordReader& r) {
  return r.restoring([&] { return read_setup_body(r); });
}

}  // namespace tarnwick::dat
