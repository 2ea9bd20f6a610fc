/*
 * Reads one directory entry as six consecutive 32-bit fields in fixed order, each named within a
 * "DatFileEntry" record so a short reader reports which field ran out.
 */
#include "tarnwick/dat/dat_file_entry.hpp"

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

common::ReadResult<DatFileEntry> read_dat_file_entry(common::RecordReader& r) {
  auto rec = r.record("DatFileEntry");
  auto u32 = [&] { return r.u32(); };
  DatFileEntry e;
  e.bit_flags = TRY(rec.field("bit_flags", u32));
  e.id = TRY(rec.field("id", u32));
  e.offset = TRY(rec.field("offset", u32));
  e.size = TRY(rec.field("size", u32));
  e.timestamp = TRY(rec.field("timestamp", u32));
  e.version = TRY(rec.field("version", u32));
  return e;
}

}  // namespace tarnwick::dat
