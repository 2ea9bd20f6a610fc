#pragma once

// Texture: image bytes and, for formats 41 and 101, a default palette id. Little-endian:
//
//   u32 id, u32 _unknown, u32 width, u32 height, u32 format_raw, i32 length (never
//   negative), length bytes of source_data, then u32 default_palette_id for formats 41
//   and 101 only. Later bytes are ignored; length is not checked against the size.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/error.hpp"

namespace tarnwick::dat {

struct Texture {
  std::uint32_t id = 0;
  std::uint32_t unknown = 0;  // stored as "_unknown"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format_raw = 0;
  std::int32_t length = 0;
  std::vector<std::uint8_t> source_data;
  std::optional<std::uint32_t> default_palette_id;

  static bool has_palette_id(std::uint32_t format_raw) { return format_raw == 41 || format_raw == 101; }

  static common::ReadResult<Texture> read(common::RecordReader& r);
  // The whole file, read from byte 0; a reader error comes back as BinRead.
  static DatResult<Texture> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace tarnwick::dat
