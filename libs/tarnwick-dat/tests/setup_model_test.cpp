/*
 * Tests SetupModel::unpack and AnimationFrame::read against records made by the worldgen encoder
 * and then patched or truncated. Each test drives a RecordReader and checks both the decoded
 * fields and where the reader ends up. On success the position is just past the record; on every
 * failure shown, the reader is put back where the read began. Failures are checked by their cause
 * text, their byte position and their context chain, which names each nested field innermost
 * first. Hook sizes by type come from kHookTotal, and pose_bytes writes hooks raw, without going
 * through the encoder.
 */
#include "tarnwick/dat/file_type/setup_model.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "allocation_probe.hpp"
#include "tarnwick/worldgen/assets.hpp"

namespace tarnwick::dat {
namespace {

namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using common::RecordReader;

// Returns a copy cut to size bytes, so that input can end at a chosen byte.
Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// The quaternion is read w first, so this gives w = 1 and z = x. A decoded frame can then be
// matched by either its origin x or its orientation z.
wg::Frame frame_at(float x) {
  return wg::Frame{.origin = {x, 0, 0}, .orientation = {1, 0, 0, x}};
}

TEST(SetupModel, ReadsEveryItemAndStopsAfterTheLastOptionalId) {
  wg::SetupModel src{
      .id = 0x02000123,
      .flags = 0x3,
      .part_ids = {0x01000001, 0x01000002},
      .part_words = {11, 12},
      .part_vectors = {{1, 2, 3}, {4, 5, 6}},
      .locations_1 = {{1, {.part_id = 1, .frame = frame_at(1)}}},
      .locations_2 = {{2, {.part_id = 0, .frame = frame_at(2)}}, {3, {.part_id = 1}}},
      .placements = {{0,
                      {.frames = {frame_at(7), frame_at(8)},
                       .hooks = {{.hook_type = 5, .header_word = 0xAA, .data = {1, 0x01, 0x80, 2, 0}},
                                 {.hook_type = 13, .header_word = 0xBB}}}},
                     {1, {}}},
      .cyl_spheres = {{.origin = {1, 1, 1}, .radius = 2, .height = 3}},
      .spheres = {{.center = {0, 0, 1}, .radius = 4}, {.radius = 5}},
      .scalars = {21, 22, 23, 24},
      .sphere_1 = {.radius = 6},
      .sphere_2 = {.radius = 7},
      .lights = {{4, {.viewer_space_location = frame_at(9), .color = 0xFF00FF, .cone_angle = 31}}},
      .optional_ids = {0x33000001, 0, 0x0D000002, 0, 0x20000005},
  };
  Bytes bytes = wg::encode_setup_model(src);
  const std::size_t end = bytes.size();
  // Two extra bytes after the record; the position check below proves unpack stops after the fifth
  // optional id and does not read them.
  bytes.insert(bytes.end(), {0xDE, 0xAD});  // ignored
  RecordReader r(bytes);
  auto s = SetupModel::unpack(r);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(r.position(), end);

  EXPECT_EQ(s->id, 0x02000123u);
  EXPECT_EQ(s->flags, 3u);
  EXPECT_EQ(s->part_ids, (std::vector<std::uint32_t>{0x01000001, 0x01000002}));
  EXPECT_EQ(s->part_words, (std::vector<std::uint32_t>{11, 12}));
  ASSERT_EQ(s->part_vectors.size(), 2u);
  EXPECT_EQ(s->part_vectors[1].z, 6.0f);
  EXPECT_EQ(s->locations_1.at(1).frame.origin.x, 1.0f);
  EXPECT_EQ(s->locations_2.size(), 2u);
  EXPECT_EQ(s->locations_2.at(3).part_id, 1u);

  ASSERT_EQ(s->placements.size(), 2u);
  const auto& pose = s->placements.at(0).animation_frame;
  ASSERT_EQ(pose.frames.size(), 2u);
  EXPECT_EQ(pose.frames[1].origin.x, 8.0f);
  EXPECT_EQ(pose.frames[1].orientation.z, 8.0f);
  ASSERT_EQ(pose.hooks.size(), 2u);
  EXPECT_EQ(pose.hooks[0].hook_type, 5u);
  EXPECT_EQ(pose.hooks[0].header_word, 0xAAu);
  // The 0x80 in the third byte selects type 5's long form. Its 8-byte payload comes back with the
  // five given bytes followed by three zeros added by the encoder.
  EXPECT_EQ(pose.hooks[0].data, (Bytes{1, 0x01, 0x80, 2, 0, 0, 0, 0}));
  // Type 13 totals 48 bytes in kHookTotal; take away the 8-byte header and 40 bytes of payload are
  // left, here all zero.
  EXPECT_EQ(pose.hooks[1].data.size(), 40u);
  // Placement 1 was given no frames, yet it decodes with two: the frame count comes from the
  // number of parts, not from the placement itself.
  EXPECT_EQ(s->placements.at(1).animation_frame.frames.size(), 2u) << "every placement has part-count frames";

  ASSERT_EQ(s->cyl_spheres.size(), 1u);
  EXPECT_EQ(s->cyl_spheres[0].height, 3.0f);
  ASSERT_EQ(s->spheres.size(), 2u);
  EXPECT_EQ(s->spheres[1].radius, 5.0f);
  EXPECT_EQ(s->scalar_1, 21u);
  EXPECT_EQ(s->scalar_4, 24u);
  EXPECT_EQ(s->sphere_1.radius, 6.0f);
  EXPECT_EQ(s->sphere_2.radius, 7.0f);
  EXPECT_EQ(s->lights.at(4).color, 0xFF00FFu);
  EXPECT_EQ(s->lights.at(4).cone_angle, 31u);
  EXPECT_EQ(s->lights.at(4).viewer_space_location.origin.x, 9.0f);
  EXPECT_EQ(s->optional_id_1, 0x33000001u);
  // Zero ids decode as nullopt, so optional ids 2 and 4 are absent while 1, 3 and 5 keep their
  // values.
  EXPECT_EQ(s->optional_id_2, std::nullopt);
  EXPECT_EQ(s->optional_id_3, 0x0D000002u);
  EXPECT_EQ(s->optional_id_4, std::nullopt);
  EXPECT_EQ(s->optional_id_5, 0x20000005u);

  // One byte less than the body: end of data, no field context, reader put back.
  const Bytes short_body = cut(bytes, end - 1);
  // Cutting the last byte leaves it inside optional_id_5. That top-level field adds no context
  // line, so context stays empty.
  RecordReader short_r(short_body);
  auto bad = SetupModel::unpack(short_r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause, "failed to fill whole buffer");
  EXPECT_TRUE(bad.error().context.empty());
  EXPECT_EQ(short_r.position(), 0u);
}

TEST(SetupModel, FlagBitsSelectThePerPartArrays) {
  struct Case {
    std::uint32_t flags;
    std::size_t parts;
    std::size_t words;
    std::size_t vectors;
  };
  // Bit 0 enables part_words and bit 1 part_vectors. 0xFFFFFFFC has both bits clear, so no arrays
  // appear despite every other bit being set. Flags 3 with zero parts gives empty arrays.
  const Case cases[] = {{0, 2, 0, 0}, {1, 2, 2, 0},          {2, 2, 0, 2},
                        {3, 2, 2, 2}, {0xFFFFFFFC, 2, 0, 0}, {3, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " parts " << c.parts);
    wg::SetupModel src{
        .flags = c.flags, .part_words = {0xABCD, 0xABCD}, .part_vectors = {{7, 8, 9}, {7, 8, 9}}};
    src.part_ids.assign(c.parts, 0x01000001);
    src.placements = {{0, {.hooks = {{.hook_type = 0}}}}};
    const Bytes bytes = wg::encode_setup_model(src);
    // 12 header bytes, ids, arrays, then 2 empty location tables, 1 placement, the fixed tail.
    const std::size_t placement = 4 + 28 * c.parts + 4 + 8;
    const std::size_t tail = 4 + 4 + 16 + 32 + 4 + 20;
    // Worked example for flags 3 with 2 parts: 12 + 8 + 8 + 24 + 8 + 4 + 72 + 80 = 216 bytes.
    EXPECT_EQ(bytes.size(), 12 + 4 * c.parts + 4 * c.words + 12 * c.vectors + 8 + 4 + placement + tail);
    // With flag 2 alone there are no words, so the first vector float sits right after the ids, at
    // offset 12 + 4 × parts.
    if (c.flags == 2) {
      float x;  // the vectors follow part_ids directly
      std::memcpy(&x, bytes.data() + 12 + 4 * c.parts, 4);
      EXPECT_EQ(x, 7.0f);
    }
    RecordReader r(bytes);
    auto s = SetupModel::unpack(r);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(r.position(), bytes.size());
    EXPECT_EQ(s->part_words.size(), c.words);
    EXPECT_EQ(s->part_vectors.size(), c.vectors);
    if (c.vectors > 0) {
      EXPECT_EQ(s->part_vectors[1].y, 8.0f);
    }
    EXPECT_EQ(s->placements.at(0).animation_frame.frames.size(), c.parts);
    EXPECT_EQ(s->placements.at(0).animation_frame.hooks.size(), 1u);
  }
}

TEST(SetupModel, KeyedTablesKeepTheLaterEntry) {
  const wg::SetupModel src{
      .locations_1 = {{9, {.part_id = 1}}, {9, {.part_id = 2}}},
      .placements = {{4, {.hooks = {{.hook_type = 1}}}}, {4, {}}},
      .lights = {{3, {.color = 1}}, {3, {.color = 2}}},
  };
  const Bytes bytes = wg::encode_setup_model(src);
  RecordReader r(bytes);
  auto s = SetupModel::unpack(r);
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_EQ(s->locations_1.size(), 1u);
  EXPECT_EQ(s->locations_1.at(9).part_id, 2u);
  ASSERT_EQ(s->placements.size(), 1u);
  EXPECT_TRUE(s->placements.at(4).animation_frame.hooks.empty());
  EXPECT_EQ(s->lights.at(3).color, 2u);
}

// A count with its top bit set is read as signed and refused before any placement is read. The
// cause text names the setup id, and the reader goes back to its start.
TEST(SetupModel, NegativePlacementCountIsRefused) {
  const Bytes good = wg::encode_setup_model({.id = 0x0200ABCD});
  RecordReader empty_r(good);
  auto empty = SetupModel::unpack(empty_r);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->placements.empty());

  // Three zero bytes come first, so the setup starts at a nonzero offset. The count then sits at 3
  // + 12 + 4 + 4 = 23, after the header and both location-table counts.
  Bytes bytes = wg::RecordBytes().zeros(3).bytes(good).take();  // the setup starts at offset 3
  const std::size_t count_at = 3 + 12 + 4 + 4;
  wg::RecordBytes::patch_u32(bytes, count_at, 0xFFFFFFFF);
  RecordReader r(bytes, 3);
  auto s = SetupModel::unpack(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().cause, "SetupModel 0x0200ABCD declared negative placement count -1");
  // The reported position is just after the 4-byte count, which is 27.
  EXPECT_EQ(s.error().position, count_at + 4);
  EXPECT_EQ(r.position(), 3u);

  // 0x80000000 is the most negative 32-bit value, so the whole signed range is covered.
  wg::RecordBytes::patch_u32(bytes, count_at, 0x80000000);
  RecordReader r2(bytes, 3);
  EXPECT_EQ(SetupModel::unpack(r2).error().cause,
            "SetupModel 0x0200ABCD declared negative placement count -2147483648");
}

TEST(SetupModel, NestedRecordsNameTheirFields) {
  const Bytes with_location = wg::encode_setup_model({.locations_1 = {{1, {}}}});
  const Bytes with_cyl = wg::encode_setup_model({.cyl_spheres = {{}}});
  const Bytes with_light = wg::encode_setup_model({.lights = {{1, {}}}});
  const Bytes with_pose = wg::encode_setup_model({.part_ids = {1}, .placements = {{0, {}}}});
  struct Case {
    const char* name;
    Bytes bytes;
    Lines context;
  };
  // Each cut lands inside one field. For "location part id", 12 + 4 + 4 + 2 is the header, the
  // table count, the key and then 2 bytes into part_id. "light colour" cuts 13 bytes before the
  // last 20 bytes (the five optional ids), so color is followed by 12 more bytes ending in
  // cone_angle. The placement cuts show that frames inside a placement add no AnimationFrame or
  // placement line to the context.
  const Case cases[] = {
      {"location part id",
       cut(with_location, 12 + 4 + 4 + 2),
       {"While parsing field 'part_id' in LocationType"}},
      {"location frame",
       cut(with_location, 12 + 4 + 4 + 4 + 12),
       {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in LocationType"}},
      {"cyl sphere height",
       cut(with_cyl, 12 + 12 + 4 + 16 + 2),
       {"While parsing field 'height' in CylSphere"}},
      {"light cone angle",
       cut(with_light, with_light.size() - 20 - 1),
       {"While parsing field 'cone_angle' in LightInfo"}},
      {"light colour",
       cut(with_light, with_light.size() - 20 - 13),
       {"While parsing field 'color' in LightInfo"}},
      {"placement frame",
       cut(with_pose, 16 + 12 + 4 + 3),
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
      {"placement hook count", cut(with_pose, 16 + 12 + 4 + 28 + 1), {}},
      {"scalars", cut(wg::encode_setup_model({}), 12 + 4 * 5 + 2), {}},
      {"first sphere",
       cut(wg::encode_setup_model({}), 12 + 4 * 5 + 16 + 13),
       {"While parsing field 'radius' in Sphere"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader r(c.bytes);
    auto s = SetupModel::unpack(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().cause, "failed to fill whole buffer");
    EXPECT_EQ(s.error().context, c.context);
    // Every truncation, however deep, puts the reader back at 0.
    EXPECT_EQ(r.position(), 0u);
  }
}

TEST(SetupModel, HugeCountsFailWithoutReservingForThem) {
  struct Case {
    const char* name;
    std::size_t at;  // where the count sits in a setup with one placement of no hooks
    std::uint32_t count;
  };
  const Bytes base = wg::encode_setup_model({.placements = {{0, {}}}});
  // Offsets in base: the part count at 8, the locations_1 count at 12, the placement count at 20,
  // the hook count at 28 after the 4-byte key at 24, and cyl_spheres at 32. The lights count sits
  // 24 bytes from the end, just before the five optional ids. The placement count uses 0x7FFFFFFF
  // because 0xFFFFFFFF reads as negative and would be refused before any storage is involved.
  const Case cases[] = {
      {"parts", 8, 0xFFFFFFFF},
      {"locations_1", 12, 0xFFFFFFFF},
      {"placements", 20, 0x7FFFFFFF},
      {"hooks of a placement", 28, 0xFFFFFFFF},
      {"cyl_spheres", 32, 0xFFFFFFFF},
      {"lights", base.size() - 24, 0xFFFFFFFF},
  };
  {
    RecordReader r(base);
    ASSERT_TRUE(SetupModel::unpack(r));  // the offsets above are those of this setup
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = base;
    wg::RecordBytes::patch_u32(b, c.at, c.count);
    RecordReader r(b);
    // probe.largest() reports the largest single allocation request seen while the probe exists. A
    // bad_alloc is recorded as a test failure with that size, and the loop moves on to the next
    // case.
    const tarnwick::probe::AllocationProbe probe;
    std::optional<common::ReadResult<SetupModel>> s;
    try {
      s = SetupModel::unpack(r);
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "requested " << probe.largest() << " bytes at once";
      continue;
    }
    ASSERT_FALSE(*s);
    EXPECT_EQ(r.position(), 0u);
    // A few hundred bytes of input justify no request larger than a few kilobytes; storage
    // for the claimed count would take gigabytes.
    EXPECT_LE(probe.largest(), 4096u);
  }
}

// Hook totals by type (header, payload and alignment); type 5 in its short form.
constexpr std::size_t kHookTotal[27] = {8,  12, 12, 36, 8,  12, 12, 24, 20, 24, 20, 24, 16, 48,
                                        12, 12, 12, 8,  12, 16, 20, 24, 20, 16, 20, 12, 48};

// A frame of `part_count` frames and the given hooks, each hook written as its header and
// `data`, placed after `lead` filler bytes and followed by a sentinel u32.
Bytes pose_bytes(std::size_t lead, std::size_t part_count,
                 std::initializer_list<std::pair<std::uint32_t, Bytes>> hooks) {
  // Each hook is written as its type, then 0x55 as the header word, then the payload as given.
  // Because the encoder is bypassed, a payload can be any size. The sentinel after the hooks must
  // stay unread.
  wg::RecordBytes out;
  out.zeros(lead);
  for (std::size_t i = 0; i < part_count; ++i) wg::put_frame(out, wg::Frame{});
  out.u32(static_cast<std::uint32_t>(hooks.size()));
  for (const auto& [type, data] : hooks) out.u32(type).u32(0x55).bytes(data);
  out.u32(0xFEEDFACE);
  return out.take();
}

TEST(AnimationFrame, EveryHookTypeConsumesItsSize) {
  for (std::uint32_t type = 0; type <= 26; ++type) {
    SCOPED_TRACE(type);
    // Payload bytes count up from 1 so that any shift in offset shows in the comparison. Type 5
    // gets its 4-byte short form instead, which needs a zero in the third byte.
    const std::size_t data = kHookTotal[type] - 8;
    Bytes payload(data, 0);
    for (std::size_t i = 0; i < data; ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    if (type == 5) payload = {9, 0x01, 0x00, 0xAB};
    const Bytes bytes = pose_bytes(0, 0, {{type, payload}});
    RecordReader r(bytes);
    auto f = AnimationFrame::read(r, 0);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_TRUE(f->frames.empty());
    ASSERT_EQ(f->hooks.size(), 1u);
    EXPECT_EQ(f->hooks[0].hook_type, type);
    EXPECT_EQ(f->hooks[0].header_word, 0x55u);
    EXPECT_EQ(f->hooks[0].data, payload);
    // 4 bytes for the hook count plus the hook's full total, which leaves the sentinel unread.
    EXPECT_EQ(r.position(), 4 + kHookTotal[type]);

    // The encoder pads an empty payload to the same size.
    wg::RecordBytes enc;
    wg::put_animation_frame(enc, {.hooks = {{.hook_type = type}}}, 0);
    EXPECT_EQ(enc.size(), 4 + kHookTotal[type]);

    // One byte short of the hook fails.
    const Bytes short_bytes = cut(bytes, 4 + kHookTotal[type] - 1);
    RecordReader rs(short_bytes);
    auto bad = AnimationFrame::read(rs, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().cause, "failed to fill whole buffer");
    EXPECT_EQ(rs.position(), 0u);
  }
}

// The high bit of the third payload byte selects the form: clear gives the short form, 12 bytes in
// all; set gives the long form, 16 bytes. lead shifts the hook to an odd file offset. The size
// must still not change, which shows the alignment byte does not depend on the file position.
TEST(AnimationFrame, TypeFiveHasTwoFormsAlignedFromTheHookItself) {
  struct Case {
    const char* name;
    std::size_t lead;
    Bytes payload;
    std::size_t total;
  };
  const Case cases[] = {
      {"short form", 0, {7, 0x01, 0x00, 0}, 12},
      {"long form", 0, {7, 0x01, 0x80, 0x02, 0x00, 0, 0, 0}, 16},
      // At offset 1 the hook ends its payload on a 4-byte file boundary, yet still takes
      // its alignment byte.
      {"short form at odd offset", 1, {7, 0xFF, 0x7F, 0}, 12},
      {"long form at odd offset", 3, {7, 0x00, 0xFF, 0x02, 0x00, 0, 0, 0}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = pose_bytes(c.lead, 0, {{5, c.payload}, {0, {}}});
    RecordReader r(bytes, c.lead);
    auto f = AnimationFrame::read(r, 0);
    ASSERT_TRUE(f) << f.error().display();
    ASSERT_EQ(f->hooks.size(), 2u);
    EXPECT_EQ(f->hooks[0].data, c.payload);
    // The lead, the hook count, the type-5 hook and the 8-byte type-0 hook after it.
    EXPECT_EQ(r.position(), c.lead + 4 + c.total + 8);

    // Dropping only the last byte of the type-5 hook must fail, and the reader must go back to
    // lead.
    const Bytes no_alignment = cut(pose_bytes(c.lead, 0, {{5, c.payload}}), c.lead + 4 + c.total - 1);
    RecordReader rs(no_alignment, c.lead);
    EXPECT_FALSE(AnimationFrame::read(rs, 0));
    EXPECT_EQ(rs.position(), c.lead);
  }
}

TEST(AnimationFrame, UnsupportedHookTypeIsRefused) {
  // Two lead bytes, one 28-byte frame and a valid type-1 hook, followed by type 27, one past the
  // last entry in kHookTotal.
  const Bytes bytes = pose_bytes(2, 1, {{1, {0, 0, 0, 0}}, {27, Bytes(40, 0)}});
  RecordReader r(bytes, 2);
  auto f = AnimationFrame::read(r, 1);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().cause, "Unsupported AnimationHook type: 0x0000001B");
  // The error is reported after the unsupported hook's 8-byte header: 2 + 28 + 4 + 12 + 8 = 54.
  EXPECT_EQ(f.error().position, 2 + 28 + 4 + 12 + 8);
  EXPECT_EQ(r.position(), 2u);

  // Inside a setup the hook error ends the parse.
  const Bytes setup = wg::encode_setup_model({.placements = {{0, {.hooks = {{.hook_type = 0xFFFFFFFF}}}}}});
  RecordReader rs(setup);
  EXPECT_EQ(SetupModel::unpack(rs).error().cause, "Unsupported AnimationHook type: 0xFFFFFFFF");
}

TEST(AnimationFrame, CountsBeyondTheDataFail) {
  // With no frames, the first four bytes are taken as a hook count of 0xFFFFFFFF. It fails for
  // lack of data, with no allocation error.
  const Bytes huge_hooks = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
  RecordReader r(huge_hooks);
  auto f = AnimationFrame::read(r, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().cause, "failed to fill whole buffer");

  RecordReader r2(huge_hooks);
  // With 0xFFFFFFFF frames, the 12 bytes fill the first frame's origin, and the data runs out in
  // its orientation. back() is the outermost context line, and no AnimationFrame line is added.
  auto frames = AnimationFrame::read(r2, 0xFFFFFFFF);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().context.back(), "While parsing field 'orientation' in Frame");
}

}  // namespace
}  // namespace tarnwick::dat
