#pragma once

// Landblock info: the objects and buildings placed on one landblock, stored in the cell
// namespace under file id (landblock << 16) | 0xFFFE. Little-endian, read from byte 0:
//
//   u32 id, u32 num_cells, u32 num_objects, num_objects x Stab (32 bytes each),
//   u16 num_buildings, u16 pack_mask, num_buildings x BuildInfo,
//   RestrictionTable only when bit 0 of pack_mask is set; later bytes are ignored.
//
// A BuildInfo is u32 model_id, Frame, u32 num_leaves, u32 num_portals and its portals.
// A PortalInternal is u16 flags, other_cell_id, other_portal_id, num_stabs and num_stabs
// u16 values; after an odd count the position moves on 2 bytes so each portal is a
// multiple of 4 long. Those 2 bytes are never read and need not exist.
// A RestrictionTable is u16 count, u16 bucket size (dropped), count x (u32 key, u32 value).

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/error.hpp"
#include "tarnwick/dat/graphics.hpp"

namespace tarnwick::dat {

struct Stab {
  std::uint32_t id = 0;  // placed model, a portal file id
  Frame frame;

  static common::ReadResult<Stab> read(common::RecordReader& r);
};

struct PortalInternal {
  std::uint16_t flags = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
  std::vector<std::uint16_t> stab_list;

  // Leaves the reader after the skip that follows an odd count.
  static common::ReadResult<PortalInternal> read(common::RecordReader& r);
};

struct BuildInfo {
  std::uint32_t model_id = 0;  // a portal file id
  Frame frame;
  std::uint32_t num_leaves = 0;
  std::vector<PortalInternal> portals;

  static common::ReadResult<BuildInfo> read(common::RecordReader& r);
};

struct RestrictionTable {
  std::unordered_map<std::uint32_t, std::uint32_t> tables;  // a repeated key keeps its last value

  static common::ReadResult<RestrictionTable> read(common::RecordReader& r);
};

struct LandblockInfo {
  std::uint32_t id = 0;
  std::uint32_t num_cells = 0;
  std::uint16_t pack_mask = 0;
  std::vector<Stab> objects;
  std::vector<BuildInfo> buildings;
  std::optional<RestrictionTable> restriction_tables;

  static common::ReadResult<LandblockInfo> read(common::RecordReader& r);
  // The whole file, read from byte 0; a reader error comes back as BinRead.
  static DatResult<LandblockInfo> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace tarnwick::dat
