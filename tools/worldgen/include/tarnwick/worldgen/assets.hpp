#pragma once

// Encoders of the asset records the boot-pack walk reads: landblock info, setup model
// (with placements, animation frames and hooks), gfx object head, surface, surface texture
// and texture. Each takes a plain struct and returns the exact little-endian bytes the
// parsers of the resource library read.
//
// The encoders always produce well-formed records: counts are taken from the lists,
// per-part arrays and animation frames are filled up to the part count, and hook payloads
// up to the size their type needs. Damaged records for tests are made by cutting or
// patching the returned bytes (see RecordBytes::patch_u32).
//
// Every member has an initializer, so a designated initializer may name only the fields
// it sets without tripping -Wmissing-field-initializers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/common/record_writer.hpp"

namespace tarnwick::worldgen {

// A growing little-endian byte buffer, for encoders and hand-built fixtures.
using RecordBytes = common::RecordWriter;

// ---- Geometric primitives -------------------------------------------------------------

struct Vector3 {
  float x = 0, y = 0, z = 0;
};

struct Quaternion {  // written w first
  float w = 1, x = 0, y = 0, z = 0;
};

struct Sphere {
  Vector3 center{};
  float radius = 0;
};

struct Frame {  // 28 bytes: origin, orientation
  Vector3 origin{};
  Quaternion orientation{};
};

void put_vector3(RecordBytes& out, const Vector3& v);
void put_quaternion(RecordBytes& out, const Quaternion& q);
void put_sphere(RecordBytes& out, const Sphere& s);
void put_frame(RecordBytes& out, const Frame& f);

// ---- Landblock info ("eor/cell", file id (landblock << 16) | 0xFFFE) ------------------

struct Stab {
  std::uint32_t id = 0;  // placed model
  Frame frame{};
};

struct PortalInternal {
  std::uint16_t flags = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
  std::vector<std::uint16_t> stab_list{};  // an odd length is followed by 2 zero bytes
};

struct BuildInfo {
  std::uint32_t model_id = 0;
  Frame frame{};
  std::uint32_t num_leaves = 0;
  std::vector<PortalInternal> portals{};
};

struct LandblockInfo {
  std::uint32_t id = 0;
  std::uint32_t num_cells = 0;
  std::vector<Stab> objects{};
  // Bit 0 set: the restriction table is written after the buildings (even when empty).
  std::uint16_t pack_mask = 0;
  std::vector<BuildInfo> buildings{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> restrictions{};  // (key, value), repeats kept
  std::uint16_t bucket_size = 0;
};

std::vector<std::uint8_t> encode_landblock_info(const LandblockInfo& info);

// ---- Setup model (portal file ids 0x02xxxxxx) ------------------------------------------

struct LocationType {
  std::uint32_t part_id = 0;
  Frame frame{};
};

struct CylSphere {
  Vector3 origin{};
  float radius = 0;
  float height = 0;
};

struct LightInfo {
  Frame viewer_space_location{};
  std::uint32_t color = 0;
  std::uint32_t intensity = 0;
  std::uint32_t falloff = 0;
  std::uint32_t cone_angle = 0;
};

struct AnimationHook {
  std::uint32_t hook_type = 0;
  std::uint32_t header_word = 0;
  // Payload plus alignment as stored. For types 0 to 26 it is zero-extended to the length
  // the type needs (type 5: 4 bytes, or 8 when the uint16 at data[1..2] has bit 15 set);
  // for other types it is written unchanged.
  std::vector<std::uint8_t> data{};
};

struct AnimationFrame {
  std::vector<Frame> frames{};  // written as exactly part-count frames, missing ones identity
  std::vector<AnimationHook> hooks{};
};

struct SetupModel {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;                  // bit 0: part_words, bit 1: part_vectors
  std::vector<std::uint32_t> part_ids{};    // the part count is its length
  std::vector<std::uint32_t> part_words{};  // written (zero-filled to the part count) with bit 0
  std::vector<Vector3> part_vectors{};      // written (zero-filled to the part count) with bit 1
  std::vector<std::pair<std::uint32_t, LocationType>> locations_1{};
  std::vector<std::pair<std::uint32_t, LocationType>> locations_2{};
  std::vector<std::pair<std::uint32_t, AnimationFrame>> placements{};
  std::vector<CylSphere> cyl_spheres{};
  std::vector<Sphere> spheres{};
  std::array<std::uint32_t, 4> scalars{};
  Sphere sphere_1{};
  Sphere sphere_2{};
  std::vector<std::pair<std::uint32_t, LightInfo>> lights{};
  std::array<std::uint32_t, 5> optional_ids{};  // 0 means absent
};

// Payload-plus-alignment length a hook of this type occupies after its 8 header bytes,
// given the payload bytes it starts with (only type 5 looks at them); nullopt above 26.
std::optional<std::size_t> hook_data_length(std::uint32_t hook_type, std::span<const std::uint8_t> data);

void put_animation_frame(RecordBytes& out, const AnimationFrame& frame, std::size_t part_count);
std::vector<std::uint8_t> encode_setup_model(const SetupModel& setup);

// ---- Gfx object (portal file ids 0x01xxxxxx): only the part the walk reads -----------

enum class SurfaceCountForm {
  Shortest,   // 1 byte below 0x80, 2 bytes below 0x4000, else 4 bytes
  OneByte,    // count 0 to 0x7F
  TwoBytes,   // 0x80 | count >> 8, count & 0xFF
  FourBytes,  // 0xC0 | count >> 24, count >> 16, count & 0xFF, count >> 8 & 0xFF
};

struct GfxObject {
  std::array<std::uint8_t, 8> leading{};  // not read by the walk
  std::vector<std::uint32_t> surface_ids{};
  SurfaceCountForm count_form = SurfaceCountForm::Shortest;
  std::vector<std::uint8_t> trailing{};  // the rest of the object, not read by the walk
};

// Writes `count` in the packed form; the count is masked to what the form can hold.
void put_packed_count(RecordBytes& out, std::uint32_t count, SurfaceCountForm form);
std::vector<std::uint8_t> encode_gfx_object(const GfxObject& gfx);

// ---- Surfaces and textures ------------------------------------------------------------

struct Surface {
  // Bits 0x2 or 0x4 select the textured form (24 bytes: texture and palette ids);
  // otherwise the colour form (20 bytes: colour value).
  std::uint32_t surface_type = 0;
  std::uint32_t orig_texture_id = 0;  // a surface texture id
  std::uint32_t orig_palette_id = 0;  // 0 for none
  std::uint32_t color_value = 0;
  std::uint32_t translucency = 0;
  std::uint32_t luminosity = 0;
  std::uint32_t diffuse = 0;

  static Surface textured(std::uint32_t texture_id, std::uint32_t palette_id) {
    return Surface{.surface_type = 0x2, .orig_texture_id = texture_id, .orig_palette_id = palette_id};
  }
  static Surface colour(std::uint32_t value) { return Surface{.surface_type = 0x1, .color_value = value}; }
};

struct SurfaceTexture {
  std::uint32_t id = 0;
  std::uint32_t unknown_int = 0;
  std::uint8_t unknown_byte = 0;
  std::vector<std::uint32_t> textures{};  // count and ids follow the byte, unaligned
};

inline constexpr std::uint32_t kTextureFormatPaletted = 41;    // carries a default palette id
inline constexpr std::uint32_t kTextureFormatPaletted2 = 101;  // likewise

struct Texture {
  std::uint32_t id = 0;
  std::uint32_t unknown = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format_raw = 0;
  std::vector<std::uint8_t> source_data{};  // length is its size
  // Written after the data when present. Parsers read it only for formats 41 and 101;
  // with any other format the four bytes are trailing data.
  std::optional<std::uint32_t> default_palette_id{};
};

std::vector<std::uint8_t> encode_surface(const Surface& surface);
std::vector<std::uint8_t> encode_surface_texture(const SurfaceTexture& st);
std::vector<std::uint8_t> encode_texture(const Texture& texture);

}  // namespace tarnwick::worldgen
