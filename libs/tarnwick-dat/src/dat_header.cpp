/*
 * Parses the database header as fifteen 32-bit fields, a fixed-size version string and one final
 * 32-bit field, in the order they lie in the input. Each field is read under its name within a
 * "DatHeader" record, so the first failure stops parsing and names the field where the input ran
 * short.
 */
#include "tarnwick/dat/dat_header.hpp"

#include <algorithm>

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;

ReadResult<DatHeader> read_dat_header(RecordReader& r) {
  auto rec = r.record("DatHeader");
  auto u32 = [&] { return r.u32(); };
  DatHeader h;
  h.magic = TRY(rec.field("magic", u32));
  h.block_size = TRY(rec.field("block_size", u32));
  h.file_size = TRY(rec.field("file_size", u32));
  h.dataset = TRY(rec.field("dataset", u32));
  h.subset = TRY(rec.field("subset", u32));
  h.free_head = TRY(rec.field("free_head", u32));
  h.free_tail = TRY(rec.field("free_tail", u32));
  h.free_count = TRY(rec.field("free_count", u32));
  h.root_offset = TRY(rec.field("root_offset", u32));
  h.new_lru = TRY(rec.field("new_lru", u32));
  h.old_lru = TRY(rec.field("old_lru", u32));
  h.use_lru = TRY(rec.field("use_lru", u32));
  h.master_map_id = TRY(rec.field("master_map_id", u32));
  h.engine_version = TRY(rec.field("engine_version", u32));
  h.game_version = TRY(rec.field("game_version", u32));
  // Checking what remains first makes a short input fail here rather than copy a partial string;
  // the copy below then fills the whole array.
  auto raw = TRY(rec.field("version_string", [&]() -> ReadResult<std::span<const std::uint8_t>> {
    // A fixed array is filled from what the reader holds, which reports running short
    // in its own words.
    if (r.remaining() < h.version_string.size()) return std::unexpected(r.error("not enough bytes in reader"));
    return r.bytes(h.version_string.size());
  }));
  std::copy(raw.begin(), raw.end(), h.version_string.begin());
  h.version_minor = TRY(rec.field("version_minor", u32));
  return h;
}

}  // namespace tarnwick::dat
