/*
 * Reads a texture record: five u32 header words, a signed byte length and that many bytes of
 * source data, then a default palette id only when the format calls for one. unpack turns a
 * ReadError into a DatResult through TRY.
 */
#include "tarnwick/dat/file_type/texture.hpp"

#include "file_type/counted_list.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;

ReadResult<Texture> Texture::read(RecordReader& r) {
  auto rec = r.record("Texture");
  Texture t;
  t.id = TRY(rec.field("id", [&] { return r.u32(); }));
  t.unknown = TRY(rec.field("_unknown", [&] { return r.u32(); }));
  t.width = TRY(rec.field("width", [&] { return r.u32(); }));
  t.height = TRY(rec.field("height", [&] { return r.u32(); }));
  t.format_raw = TRY(rec.field("format_raw", [&] { return r.u32(); }));
  // The length is signed in the data, and source_data rejects negative values before using it as a
  // size.
  t.length = TRY(rec.field("length", [&] { return r.i32(); }));
  t.source_data = TRY(rec.field("source_data", [&]() -> ReadResult<std::vector<std::uint8_t>> {
    if (t.length < 0) return std::unexpected(detail::count_out_of_range(r, t.length));
    // bytes() checks the length against what remains before anything is copied.
    const auto data = TRY(r.bytes(static_cast<std::size_t>(t.length)));
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }));
  // When has_palette_id is false, default_palette_id stays unset. walk.cpp tells "absent" apart
  // from a present value of zero.
  if (has_palette_id(t.format_raw)) {
    t.default_palette_id = TRY(rec.field("default_palette_id", [&] { return r.u32(); }));
  }
  return t;
}

// TRY turns the reader's error into DatError's BinRead on the way out.
DatResult<Texture> Texture::unpack(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  return TRY(read(r));
}

}  // namespace tarnwick::dat
