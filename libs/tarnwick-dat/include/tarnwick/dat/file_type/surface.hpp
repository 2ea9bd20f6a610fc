#pragma once

// Surface: how a face of a gfx object is painted. Little-endian, 20 or 24 bytes:
//
//   u32 surface_type; when it has bit 0x2 or 0x4: TextureRefs (u32 orig_texture_id, a
//   surface texture, and u32 orig_palette_id, 0 for none), otherwise u32 color_value;
//   then u32 translucency, u32 luminosity, u32 diffuse. Later bytes are ignored.

#include <cstdint>
#include <optional>
#include <span>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

struct TextureRefs {
  std::uint32_t orig_texture_id = 0;
  std::uint32_t orig_palette_id = 0;

  static common::ReadResult<TextureRefs> read(common::RecordReader& r);
};

struct Surface {
  static constexpr std::uint32_t kTexturedMask = 0x6;

  std::uint32_t surface_type = 0;
  std::optional<TextureRefs> texture_refs;  // exactly one of these two is present
  std::optional<std::uint32_t> color_value;
  std::uint32_t translucency = 0;
  std::uint32_t luminosity = 0;
  std::uint32_t diffuse = 0;

  static common::ReadResult<Surface> read(common::RecordReader& r);
  // The whole file, read from byte 0.
  static common::ReadResult<Surface> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace tarnwick::dat
