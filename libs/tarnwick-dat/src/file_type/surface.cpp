/*
 * Reads surface records. The surface_type word decides whether two texture ids or one colour word
 * follow, and three u32s close the record either way. unpack wraps a byte span in a RecordReader
 * and reads from its start.
 */
#include "tarnwick/dat/file_type/surface.hpp"

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

using common::ReadResult;
using common::RecordReader;

ReadResult<TextureRefs> TextureRefs::read(RecordReader& r) {
  auto rec = r.record("TextureRefs");
  TextureRefs t;
  t.orig_texture_id = TRY(rec.field("orig_texture_id", [&] { return r.u32(); }));
  t.orig_palette_id = TRY(rec.field("orig_palette_id", [&] { return r.u32(); }));
  return t;
}

ReadResult<Surface> Surface::read(RecordReader& r) {
  auto rec = r.record("Surface");
  Surface s;
  s.surface_type = TRY(rec.field("surface_type", [&] { return r.u32(); }));
  // Exactly one of texture_refs and color_value is read. The other field stays unset, and walk.cpp
  // uses texture_refs being absent to stop following a surface.
  if ((s.surface_type & kTexturedMask) != 0) {
    s.texture_refs = TRY(rec.field("texture_refs", [&] { return TextureRefs::read(r); }));
  } else {
    s.color_value = TRY(rec.field("color_value", [&] { return r.u32(); }));
  }
  s.translucency = TRY(rec.field("translucency", [&] { return r.u32(); }));
  s.luminosity = TRY(rec.field("luminosity", [&] { return r.u32(); }));
  s.diffuse = TRY(rec.field("diffuse", [&] { return r.u32(); }));
  return s;
}

ReadResult<Surface> Surface::unpack(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  return read(r);
}

}  // namespace tarnwick::dat
