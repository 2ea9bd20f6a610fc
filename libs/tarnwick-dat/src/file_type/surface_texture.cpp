/*
 * Reads a surface texture record: an id, an unknown u32 and byte, then a signed count followed by
 * that many u32 texture ids. unpack reads one record from the start of a byte span.
 */
#include "tarnwick/dat/file_type/surface_texture.hpp"

#include "file_type/counted_list.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;

ReadResult<SurfaceTexture> SurfaceTexture::read(RecordReader& r) {
  auto rec = r.record("SurfaceTexture");
  SurfaceTexture st;
  st.id = TRY(rec.field("id", [&] { return r.u32(); }));
  st.unknown_int = TRY(rec.field("unknown_int", [&] { return r.u32(); }));
  st.unknown_byte = TRY(rec.field("unknown_byte", [&] { return r.u8(); }));
  st.textures = TRY(rec.field("textures", [&]() -> ReadResult<std::vector<std::uint32_t>> {
    const std::int32_t count = TRY(r.i32());
    // Any non-negative i32 fits in u32, so the cast after this check cannot wrap. A negative count
    // fails through count_out_of_range.
    if (count < 0) return std::unexpected(detail::count_out_of_range(r, count));
    return detail::read_counted<std::uint32_t>(r, static_cast<std::uint32_t>(count), 4,
                                               [&] { return r.u32(); });
  }));
  return st;
}

ReadResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  return read(r);
}

}  // namespace tarnwick::dat
