/*
 * Parses landblock info in order: id and cell count, a u32-counted list of object stabs, a u16
 * building count with the pack mask, the buildings with their portals, and a restriction table
 * when bit 0 of the pack mask is set. Minimum element sizes passed to read_counted match the fixed
 * part of each record, so a damaged count reserves nothing. unpack turns the reader error into a
 * DatResult.
 */
#include "tarnwick/dat/landblock.hpp"

#include "file_type/counted_list.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;

using detail::read_counted;

// A u32 id plus a 28-byte frame, 32 bytes, the minimum LandblockInfo::read passes for objects.
ReadResult<Stab> Stab::read(RecordReader& r) {
  auto rec = r.record("Stab");
  Stab s;
  s.id = TRY(rec.field("id", [&] { return r.u32(); }));
  s.frame = TRY(rec.field("frame", [&] { return read_frame(r); }));
  return s;
}

// Four u16 header fields take 8 bytes, then 2 bytes per stab id.
ReadResult<PortalInternal> PortalInternal::read(RecordReader& r) {
  auto rec = r.record("PortalInternal");
  PortalInternal p;
  p.flags = TRY(rec.field("flags", [&] { return r.u16(); }));
  p.other_cell_id = TRY(rec.field("other_cell_id", [&] { return r.u16(); }));
  p.other_portal_id = TRY(rec.field("other_portal_id", [&] { return r.u16(); }));
  const std::uint16_t num_stabs = TRY(rec.field("num_stabs", [&] { return r.u16(); }));
  p.stab_list = TRY(rec.field(
      "stab_list", [&] { return read_counted<std::uint16_t>(r, num_stabs, 2, [&] { return r.u16(); }); }));
  // An odd stab count is followed by 2 padding bytes, so the portal takes a multiple of 4 bytes: 3
  // stabs give 8 + 6 = 14 bytes plus 2, which is 16.
  if (num_stabs % 2 != 0) r.skip(2);
  return p;
}

// Fixed part: 4 bytes of model id, a 28-byte frame and two u32 counts, which is the 40-byte
// minimum per building.
ReadResult<BuildInfo> BuildInfo::read(RecordReader& r) {
  auto rec = r.record("BuildInfo");
  BuildInfo b;
  b.model_id = TRY(rec.field("model_id", [&] { return r.u32(); }));
  b.frame = TRY(rec.field("frame", [&] { return read_frame(r); }));
  b.num_leaves = TRY(rec.field("num_leaves", [&] { return r.u32(); }));
  const std::uint32_t num_portals = TRY(rec.field("num_portals", [&] { return r.u32(); }));
  b.portals = TRY(rec.field("portals", [&] {
    return read_counted<PortalInternal>(r, num_portals, 8, [&] { return PortalInternal::read(r); });
  }));
  return b;
}

// Each entry is a u32 key and a u32 value, 8 bytes. A repeated key keeps the later value.
ReadResult<RestrictionTable> RestrictionTable::read(RecordReader& r) {
  auto rec = r.record("RestrictionTable");
  RestrictionTable t;
  const std::uint16_t count = TRY(rec.field("count", [&] { return r.u16(); }));
  // The bucket size is read only to move past it; its value is not kept.
  TRY(rec.field("_bucket_size", [&] { return r.u16(); }));
  t.tables = TRY(rec.field("tables", [&] {
    return detail::read_keyed<std::unordered_map<std::uint32_t, std::uint32_t>>(r, count, 8,
                                                                                [&] { return r.u32(); });
  }));
  return t;
}

ReadResult<LandblockInfo> LandblockInfo::read(RecordReader& r) {
  auto rec = r.record("LandblockInfo");
  LandblockInfo info;
  info.id = TRY(rec.field("id", [&] { return r.u32(); }));
  info.num_cells = TRY(rec.field("num_cells", [&] { return r.u32(); }));
  const std::uint32_t num_objects = TRY(rec.field("num_objects", [&] { return r.u32(); }));
  info.objects = TRY(rec.field(
      "objects", [&] { return read_counted<Stab>(r, num_objects, 32, [&] { return Stab::read(r); }); }));
  // The building count is a u16, unlike the u32 object count, and the pack mask sits between it
  // and the buildings.
  const std::uint16_t num_buildings = TRY(rec.field("num_buildings", [&] { return r.u16(); }));
  info.pack_mask = TRY(rec.field("pack_mask", [&] { return r.u16(); }));
  info.buildings = TRY(rec.field("buildings", [&] {
    return read_counted<BuildInfo>(r, num_buildings, 40, [&] { return BuildInfo::read(r); });
  }));
  if ((info.pack_mask & 1) != 0) {
    info.restriction_tables = TRY(rec.field("restriction_tables", [&] { return RestrictionTable::read(r); }));
  }
  return info;
}

// TRY turns the reader's error into DatError's BinRead on the way out.
DatResult<LandblockInfo> LandblockInfo::unpack(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  return TRY(read(r));
}

}  // namespace tarnwick::dat
