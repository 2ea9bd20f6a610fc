#pragma once

// Surface texture: the list of textures a textured surface may use. Little-endian,
// 13 + 4 n bytes, with the count and ids unaligned after a single byte:
//
//   u32 id, u32 unknown_int, u8 unknown_byte, i32 n (never negative), n x u32 texture ids.
//
// Later bytes are ignored.

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

struct SurfaceTexture {
  std::uint32_t id = 0;
  std::uint32_t unknown_int = 0;
  std::uint8_t unknown_byte = 0;
  std::vector<std::uint32_t> textures;

  static common::ReadResult<SurfaceTexture> read(common::RecordReader& r);
  // The whole file, read from byte 0.
  static common::ReadResult<SurfaceTexture> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace tarnwick::dat
