#pragma once

// Setup model: the composite model of the portal namespace (file ids 0x02xxxxxx): part
// models plus tables of locations, placements, collision shapes and lights. Read front to
// back, little-endian, no padding:
//
//   u32 id, u32 flags, u32 part count, part count x u32 part_ids,
//   part count x u32 part_words      (flags bit 0),
//   part count x Vector3 part_vectors (flags bit 1),
//   locations_1, locations_2: u32 n, n x (u32 key, LocationType),
//   placements: i32 n (never negative), n x (u32 key, AnimationFrame of part count frames),
//   cyl_spheres: u32 n, n x CylSphere;  spheres: u32 n, n x Sphere,
//   four 4-byte scalars, two Spheres, lights: u32 n, n x (u32 key, LightInfo),
//   five u32 optional ids, 0 meaning absent. Later bytes are ignored.
//
// An animation frame is part count x Frame, u32 hook count and the hooks. A hook is
// u32 hook_type (0..26), u32 header_word, a payload whose size the type fixes, then 0 to 3
// bytes that make the hook, counted from its own first byte, a multiple of 4 long. Type 5
// alone varies: u8, u16, and a second u16 when the first has bit 15 set.
//
// The setup's own numbers carry no field context when they run short; nested records do.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tarnwick/common/math.hpp"
#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/graphics.hpp"

namespace tarnwick::dat {

struct AnimationHook {
  std::uint32_t hook_type = 0;
  std::uint32_t header_word = 0;
  std::vector<std::uint8_t> data;  // payload then alignment bytes, as stored

  static constexpr std::uint32_t kMaxType = 26;
  static common::ReadResult<AnimationHook> read(common::RecordReader& r);
};

struct AnimationFrame {
  std::vector<Frame> frames;  // one per part
  std::vector<AnimationHook> hooks;

  static common::ReadResult<AnimationFrame> read(common::RecordReader& r, std::uint32_t part_count);
};

struct CylSphere {
  common::Vector3 origin;
  float radius = 0;
  float height = 0;

  static common::ReadResult<CylSphere> read(common::RecordReader& r);
};

struct LocationType {
  std::uint32_t part_id = 0;
  Frame frame;

  static common::ReadResult<LocationType> read(common::RecordReader& r);
};

struct LightInfo {
  Frame viewer_space_location;
  std::uint32_t color = 0;
  std::uint32_t intensity = 0;
  std::uint32_t falloff = 0;
  std::uint32_t cone_angle = 0;

  static common::ReadResult<LightInfo> read(common::RecordReader& r);
};

struct PlacementType {
  AnimationFrame animation_frame;
};

struct SetupModel {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> part_ids;
  std::vector<std::uint32_t> part_words;
  std::vector<common::Vector3> part_vectors;
  // Keyed tables: a key met again replaces the earlier entry.
  std::unordered_map<std::uint32_t, LocationType> locations_1;
  std::unordered_map<std::uint32_t, LocationType> locations_2;
  std::unordered_map<std::uint32_t, PlacementType> placements;
  std::vector<CylSphere> cyl_spheres;
  std::vector<common::Sphere> spheres;
  std::uint32_t scalar_1 = 0;
  std::uint32_t scalar_2 = 0;
  std::uint32_t scalar_3 = 0;
  std::uint32_t scalar_4 = 0;
  common::Sphere sphere_1;
  common::Sphere sphere_2;
  std::unordered_map<std::uint32_t, LightInfo> lights;
  std::optional<std::uint32_t> optional_id_1;
  std::optional<std::uint32_t> optional_id_2;
  std::optional<std::uint32_t> optional_id_3;
  std::optional<std::uint32_t> optional_id_4;
  std::optional<std::uint32_t> optional_id_5;

  // Reads the setup at the reader's position; on success the reader stands just past the
  // last optional id, on failure it is put back where the setup began.
  static common::ReadResult<SetupModel> read(common::RecordReader& r);
  // The same, under the name the walk and the other whole-file records use.
  static common::ReadResult<SetupModel> unpack(common::RecordReader& r) { return read(r); }
};

}  // namespace tarnwick::dat
