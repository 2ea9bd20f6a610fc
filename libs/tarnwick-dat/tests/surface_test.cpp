/*
 * Tests unpack for Surface, SurfaceTexture and Texture, each read from a whole byte span rather
 * than a RecordReader. Records are built by the worldgen encoder, then truncated or patched.
 * Failures are checked by cause text and by the context chain naming the field being read,
 * innermost first. A Surface's type bits choose between a pair of texture ids and a single colour.
 * A Texture carries a palette id only for two formats. SurfaceTexture and Texture both read signed
 * counts, and a negative count is refused.
 */
#include "tarnwick/dat/file_type/surface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/dat/file_type/surface_texture.hpp"
#include "tarnwick/dat/file_type/texture.hpp"
#include "tarnwick/worldgen/assets.hpp"

namespace tarnwick::dat {
namespace {

namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Bit 0x2 or 0x4 gives the textured form; 0x10006 shows that higher bits don't change it. 0x1, 0x8
// and 0 give the colour form.
TEST(Surface, TypeBitsSelectTheForm) {
  struct Case {
    std::uint32_t surface_type;
    bool textured;
  };
  for (auto [type, textured] : {Case{0x2, true}, Case{0x4, true}, Case{0x6, true}, Case{0x10006, true},
                                Case{0x1, false}, Case{0x8, false}, Case{0x0, false}}) {
    SCOPED_TRACE(type);
    const wg::Surface src{.surface_type = type,
                          .orig_texture_id = 0x05000010,
                          .orig_palette_id = 0x04000020,
                          .color_value = 0xFF336699,
                          .translucency = 1,
                          .luminosity = 2,
                          .diffuse = 3};
    const Bytes bytes = wg::encode_surface(src);
    // The type is 4 bytes, followed by either two 4-byte ids or one 4-byte colour, then
    // translucency, luminosity and diffuse. That makes 4 + 8 + 12 = 24 bytes or 4 + 4 + 12 = 20.
    ASSERT_EQ(bytes.size(), textured ? 24u : 20u);
    auto s = Surface::unpack(bytes);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->surface_type, type);
    ASSERT_EQ(s->texture_refs.has_value(), textured);
    EXPECT_EQ(s->color_value.has_value(), !textured);
    if (textured) {
      EXPECT_EQ(s->texture_refs->orig_texture_id, 0x05000010u);
      EXPECT_EQ(s->texture_refs->orig_palette_id, 0x04000020u);
    } else {
      EXPECT_EQ(*s->color_value, 0xFF336699u);
    }
    EXPECT_EQ(s->translucency, 1u);
    EXPECT_EQ(s->luminosity, 2u);
    EXPECT_EQ(s->diffuse, 3u);

    // Dropping one byte always lands in diffuse, the last field, in either form.
    auto bad = Surface::unpack(cut(bytes, bytes.size() - 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().context, Lines{"While parsing field 'diffuse' in Surface"});
  }
}

TEST(Surface, ShortDataNamesTheField) {
  const Bytes textured = wg::encode_surface(wg::Surface::textured(0x05000001, 0));
  const Bytes colour = wg::encode_surface(wg::Surface::colour(7));
  struct Case {
    const char* name;
    Bytes bytes;
    Lines context;
  };
  // Each cut leaves its named field incomplete. In the textured form, 6 bytes stops inside the
  // first id (bytes 4 to 7) and 10 bytes inside the palette id. In the colour form, 9 bytes stops
  // inside translucency (bytes 8 to 11) and 13 bytes inside luminosity. Fields inside TextureRefs
  // add a second, outer line.
  const Case cases[] = {
      {"empty", {}, {"While parsing field 'surface_type' in Surface"}},
      {"textured 6 bytes",
       cut(textured, 6),
       {"While parsing field 'orig_texture_id' in TextureRefs",
        "While parsing field 'texture_refs' in Surface"}},
      {"textured 10 bytes",
       cut(textured, 10),
       {"While parsing field 'orig_palette_id' in TextureRefs",
        "While parsing field 'texture_refs' in Surface"}},
      {"textured 20 bytes", cut(textured, 20), {"While parsing field 'diffuse' in Surface"}},
      {"colour 6 bytes", cut(colour, 6), {"While parsing field 'color_value' in Surface"}},
      {"colour 9 bytes", cut(colour, 9), {"While parsing field 'translucency' in Surface"}},
      {"colour 13 bytes", cut(colour, 13), {"While parsing field 'luminosity' in Surface"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Surface::unpack(c.bytes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().cause, "failed to fill whole buffer");
    EXPECT_EQ(s.error().context, c.context);
  }
}

TEST(SurfaceTexture, CountAndIdsSitAtOddOffsets) {
  const Bytes bytes = wg::encode_surface_texture({.id = 0x05000001,
                                                  .unknown_int = 0x11223344,
                                                  .unknown_byte = 0xAB,
                                                  .textures = {0x06000001, 0x06000002, 0x06000003}});
  // 13 fixed bytes (4-byte id, 4-byte int, 1-byte byte, 4-byte count) plus 4 bytes per texture id.
  ASSERT_EQ(bytes.size(), 13u + 12u);
  // The count starts at offset 9, right after the single byte, so it is not 4-byte aligned. Its
  // low byte is 3 in little-endian order.
  EXPECT_EQ(bytes[9], 3);
  // The first id starts at 13; its low byte, 0x01, comes first.
  EXPECT_EQ(bytes[13], 0x01);
  auto st = SurfaceTexture::unpack(bytes);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(st->id, 0x05000001u);
  EXPECT_EQ(st->unknown_int, 0x11223344u);
  EXPECT_EQ(st->unknown_byte, 0xAB);
  EXPECT_EQ(st->textures, (std::vector<std::uint32_t>{0x06000001, 0x06000002, 0x06000003}));

  const Bytes empty = wg::encode_surface_texture({.id = 1});
  ASSERT_EQ(empty.size(), 13u);
  auto none = SurfaceTexture::unpack(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->textures.empty());
}

TEST(SurfaceTexture, BadCountsFailInTheTexturesContext) {
  const Bytes three = wg::encode_surface_texture({.textures = {1, 2, 3}});
  Bytes negative = wg::encode_surface_texture({.textures = {1}});
  // Bytes 9 to 12 become FE FF FF FF, which is -2 as a little-endian signed count.
  negative[9] = 0xFE;
  std::fill(negative.begin() + 10, negative.begin() + 13, 0xFF);  // -2
  Bytes huge = wg::encode_surface_texture({.textures = {1}});
  // Setting the count's top byte to 0x7F gives a large positive count, 0x7F000001. It fails for
  // lack of data rather than by reserving storage.
  huge[12] = 0x7F;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string cause;
    Lines context;
  };
  const std::string eof = "failed to fill whole buffer";
  const Lines textures = {"While parsing field 'textures' in SurfaceTexture"};
  // "12 bytes" cuts the count itself, and "count 3, two ids" has data for only two ids. Every
  // count problem is reported under the textures field.
  const Case cases[] = {
      {"empty", {}, eof, {"While parsing field 'id' in SurfaceTexture"}},
      {"7 bytes", cut(three, 7), eof, {"While parsing field 'unknown_int' in SurfaceTexture"}},
      {"8 bytes", cut(three, 8), eof, {"While parsing field 'unknown_byte' in SurfaceTexture"}},
      {"12 bytes", cut(wg::encode_surface_texture({}), 12), eof, textures},
      {"count 3, two ids", cut(three, 13 + 8), eof, textures},
      {"negative count", negative, "count out of range: -2", textures},
      {"huge count", huge, eof, textures},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = SurfaceTexture::unpack(c.bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().cause, c.cause);
    EXPECT_EQ(st.error().context, c.context);
  }
}

TEST(Texture, PaletteIdOnlyForFormats41And101) {
  struct Case {
    std::uint32_t format;
    bool has_palette;
  };
  for (auto [format, has_palette] :
       {Case{41, true}, Case{101, true}, Case{20, false}, Case{0x29000000, false}}) {
    SCOPED_TRACE(format);
    for (const Bytes& data : {Bytes{}, Bytes{1, 2, 3, 4, 5}}) {
      const wg::Texture src{.id = 0x06000001,
                            .unknown = 9,
                            .width = 2,
                            .height = 3,
                            .format_raw = format,
                            .source_data = data,
                            .default_palette_id = 0x04000077};
      const Bytes bytes = wg::encode_texture(src);
      auto t = Texture::unpack(bytes);
      ASSERT_TRUE(t) << t.error().display();
      EXPECT_EQ(t->id, 0x06000001u);
      EXPECT_EQ(t->unknown, 9u);
      EXPECT_EQ(t->width, 2u);
      EXPECT_EQ(t->height, 3u);
      EXPECT_EQ(t->format_raw, format);
      // length is expected to equal the number of source_data bytes.
      EXPECT_EQ(t->length, static_cast<std::int32_t>(data.size()));
      EXPECT_EQ(t->source_data, data);
      EXPECT_EQ(t->default_palette_id, has_palette ? std::optional<std::uint32_t>(0x04000077) : std::nullopt);
    }
  }
}

TEST(Texture, ShortDataAndNegativeLength) {
  const Bytes paletted =
      wg::encode_texture({.format_raw = 41, .source_data = {1, 2, 3, 4}, .default_palette_id = 5});
  Bytes minus_one = paletted;
  // Offset 20 holds the signed length, after five 4-byte fields. The data starts at 24, and the
  // palette id follows it.
  wg::RecordBytes::patch_u32(minus_one, 20, 0xFFFFFFFF);
  Bytes huge = paletted;
  wg::RecordBytes::patch_u32(huge, 20, 0x7FFFFFFF);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string cause;
    Lines context;
  };
  const std::string eof = "failed to fill whole buffer";
  // With 4 data bytes, the data fills bytes 24 to 27 and the palette id 28 to 31, so 27 bytes cuts
  // the data and 30 cuts the palette. The context names the second field '_unknown', not the
  // member name unknown.
  const Case cases[] = {
      {"empty", {}, eof, {"While parsing field 'id' in Texture"}},
      {"6 bytes", cut(paletted, 6), eof, {"While parsing field '_unknown' in Texture"}},
      {"10 bytes", cut(paletted, 10), eof, {"While parsing field 'width' in Texture"}},
      {"14 bytes", cut(paletted, 14), eof, {"While parsing field 'height' in Texture"}},
      {"18 bytes", cut(paletted, 18), eof, {"While parsing field 'format_raw' in Texture"}},
      {"22 bytes", cut(paletted, 22), eof, {"While parsing field 'length' in Texture"}},
      {"data short", cut(paletted, 27), eof, {"While parsing field 'source_data' in Texture"}},
      {"palette short", cut(paletted, 30), eof, {"While parsing field 'default_palette_id' in Texture"}},
      {"length -1", minus_one, "count out of range: -1", {"While parsing field 'source_data' in Texture"}},
      {"huge length", huge, eof, {"While parsing field 'source_data' in Texture"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Texture::unpack(c.bytes);
    ASSERT_FALSE(t);
    // Texture wraps the reader error in a BinRead variant, so the cause and context are reached
    // through as<>().error.
    ASSERT_TRUE(t.error().is<DatError::BinRead>());
    const auto& e = t.error().as<DatError::BinRead>().error;
    EXPECT_EQ(e.cause, c.cause);
    EXPECT_EQ(e.context, c.context);
  }
  // Refused right after the length, before any data is read.
  EXPECT_EQ(Texture::unpack(minus_one).error().as<DatError::BinRead>().error.position, 24u);
  // display puts "Binary read error: " before the cause, then the context lines after a newline.
  EXPECT_EQ(Texture::unpack(minus_one).error().display(),
            "Binary read error: count out of range: -1\nWhile parsing field 'source_data' in Texture");
}

}  // namespace
}  // namespace tarnwick::dat
