/*
 * Tests LandblockInfo::unpack and its nested readers on bytes from the worldgen encoder. It covers
 * a full round trip, the smallest records, a restriction table that is present only when bit 0 of
 * pack_mask is set, and portals whose length is padded to a multiple of four. Short inputs check
 * the context chain of a failed read, innermost field first, ending in LandblockInfo. The last
 * test checks that a failed BuildInfo::read puts the RecordReader back where it began.
 */
#include "tarnwick/dat/landblock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/worldgen/assets.hpp"

namespace tarnwick::dat {
namespace {

namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Unwraps the ReadError carried by a BinRead error, so a test can compare its cause and context.
const ReadError& read_error(const DatError& e) {
  return e.as<DatError::BinRead>().error;
}

// Each origin axis differs (x, x + 1, x + 2), so frame_at(20) has z = 22, as checked below.
wg::Frame frame_at(float x) {
  return wg::Frame{.origin = {x, x + 1, x + 2}, .orientation = {1, 0, 0, 0}};
}

// Truncates a copy of the bytes to size.
Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

TEST(LandblockInfo, ReadsObjectsBuildingsPortalsAndRestrictions) {
  const wg::LandblockInfo src{
      .id = 0xA9B4FFFE,
      .num_cells = 7,
      .objects = {{.id = 0x02000010, .frame = frame_at(10)}, {.id = 0x01000020, .frame = frame_at(20)}},
      .pack_mask = 0x0003,
      .buildings =
          {{.model_id = 0x01000300,
            .frame = frame_at(30),
            .num_leaves = 9,
            .portals = {{.flags = 1, .other_cell_id = 0x100, .other_portal_id = 2, .stab_list = {7}},
                        {.flags = 3, .other_cell_id = 0x101, .other_portal_id = 4, .stab_list = {8, 9}}}}},
      .restrictions = {{5, 1}, {6, 60}, {5, 2}},
  };
  auto info = LandblockInfo::unpack(wg::encode_landblock_info(src));
  ASSERT_TRUE(info) << info.error().display();

  EXPECT_EQ(info->id, 0xA9B4FFFEu);
  EXPECT_EQ(info->num_cells, 7u);
  EXPECT_EQ(info->pack_mask, 3);
  ASSERT_EQ(info->objects.size(), 2u);
  EXPECT_EQ(info->objects[0].id, 0x02000010u);
  EXPECT_EQ(info->objects[1].id, 0x01000020u);
  EXPECT_EQ(info->objects[1].frame.origin.x, 20.0f);
  EXPECT_EQ(info->objects[1].frame.origin.z, 22.0f);
  EXPECT_EQ(info->objects[1].frame.orientation.w, 1.0f);

  ASSERT_EQ(info->buildings.size(), 1u);
  const auto& b = info->buildings[0];
  EXPECT_EQ(b.model_id, 0x01000300u);
  EXPECT_EQ(b.frame.origin.y, 31.0f);
  EXPECT_EQ(b.num_leaves, 9u);
  ASSERT_EQ(b.portals.size(), 2u);
  // The second portal starts after the 2-byte skip that follows the odd stab list.
  EXPECT_EQ(b.portals[0].stab_list, std::vector<std::uint16_t>{7});
  EXPECT_EQ(b.portals[1].flags, 3);
  EXPECT_EQ(b.portals[1].other_cell_id, 0x101);
  EXPECT_EQ(b.portals[1].other_portal_id, 4);
  EXPECT_EQ(b.portals[1].stab_list, (std::vector<std::uint16_t>{8, 9}));

  ASSERT_TRUE(info->restriction_tables);
  const auto& t = info->restriction_tables->tables;
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at(5), 2u) << "a repeated key keeps its last value";
  EXPECT_EQ(t.at(6), 60u);
}

TEST(LandblockInfo, SmallestRecordAndOptionalRestrictionTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool has_table;
  };
  // Sixteen bytes with no objects or buildings: id, num_cells, an object count at offset 8, then
  // num_buildings and pack_mask in the last four bytes, as the truncation cases below show.
  const Bytes smallest = wg::encode_landblock_info({.id = 1, .num_cells = 2});
  ASSERT_EQ(smallest.size(), 16u);
  Bytes other_bits = wg::encode_landblock_info({.pack_mask = 0xFFFE});
  other_bits.insert(other_bits.end(), {3, 0, 0, 0, 9, 9, 9, 9});  // ignored
  const Case cases[] = {
      {"smallest", smallest, false},
      {"mask without bit 0 ignores what follows", other_bits, false},
      {"empty table", wg::encode_landblock_info({.pack_mask = 1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = LandblockInfo::unpack(c.bytes);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_TRUE(info->objects.empty());
    EXPECT_TRUE(info->buildings.empty());
    ASSERT_EQ(info->restriction_tables.has_value(), c.has_table);
    if (c.has_table) {
      EXPECT_TRUE(info->restriction_tables->tables.empty());
    }
  }
  // An empty restriction table adds only its 4-byte count to the 16 bytes.
  EXPECT_EQ(wg::encode_landblock_info({.pack_mask = 1}).size(), 20u);
}

TEST(LandblockInfo, PortalLengthIsAMultipleOfFour) {
  struct Case {
    std::size_t num_stabs;
    std::size_t length;
  };
  // A portal with no stabs takes 8 bytes, and each stab adds 2, padded up to a multiple of four: 1
  // stab gives 10 and then 12, 3 stabs give 14 and then 16. The second portal reads correctly only
  // if the padding was skipped.
  for (auto [num_stabs, length] : {Case{0, 8}, Case{1, 12}, Case{2, 12}, Case{3, 16}}) {
    SCOPED_TRACE(num_stabs);
    wg::PortalInternal p{.flags = 5};
    for (std::size_t i = 0; i < num_stabs; ++i) p.stab_list.push_back(static_cast<std::uint16_t>(100 + i));
    const Bytes bytes = wg::encode_landblock_info({.buildings = {{.portals = {p, {.flags = 0xBEEF}}}}});
    // With no objects, the building starts at 16, and its 40-byte header comes before the first
    // portal.
    const std::size_t first_portal = 16 + 40;
    common::RecordReader r(bytes, first_portal);
    auto first = PortalInternal::read(r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stab_list.size(), num_stabs);
    EXPECT_EQ(r.position(), first_portal + length);
    auto second = PortalInternal::read(r);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->flags, 0xBEEF);
  }
}

TEST(LandblockInfo, SkipAfterOddStabListNeedNotExist) {
  const wg::LandblockInfo src{.buildings = {{.model_id = 0x01000001, .portals = {{.stab_list = {1, 2, 3}}}}}};
  const Bytes full = wg::encode_landblock_info(src);
  auto info = LandblockInfo::unpack(cut(full, full.size() - 2));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->buildings.at(0).portals.at(0).stab_list, (std::vector<std::uint16_t>{1, 2, 3}));

  // With a restriction table expected, the failure comes with the next field read.
  wg::LandblockInfo with_table = src;
  with_table.pack_mask = 1;
  const Bytes table_full = wg::encode_landblock_info(with_table);
  auto bad = LandblockInfo::unpack(cut(table_full, table_full.size() - 6));
  ASSERT_FALSE(bad);
  EXPECT_EQ(read_error(bad.error()).context,
            (Lines{"While parsing field 'count' in RestrictionTable",
                   "While parsing field 'restriction_tables' in LandblockInfo"}));
}

TEST(LandblockInfo, ShortDataNamesEveryEnclosingField) {
  const wg::LandblockInfo src{
      .objects = {{.id = 1}, {.id = 2}},
      .pack_mask = 1,
      .buildings = {{.model_id = 3, .portals = {{.stab_list = {1, 2}}}}},
      .restrictions = {{1, 2}},
  };
  const Bytes full = wg::encode_landblock_info(src);
  Bytes three_objects = wg::encode_landblock_info({.objects = {{.id = 1}, {.id = 2}}});
  // The count now claims three objects but only two 32-byte stabs follow, so the third stab's id
  // is cut off at 12 + 64.
  wg::RecordBytes::patch_u32(three_objects, 8, 3);
  Bytes huge_count = wg::encode_landblock_info({});
  // A count of 0xFFFFFFFF with no stab data must fail on the first stab's id, not on the count.
  wg::RecordBytes::patch_u32(huge_count, 8, 0xFFFFFFFF);
  Bytes huge_with_data = wg::encode_landblock_info({.objects = {{.id = 1}}});
  // The one real stab is read whole; the second stab's id then takes the 4 trailing count and mask
  // bytes, and its origin x finds the input exhausted.
  wg::RecordBytes::patch_u32(huge_with_data, 8, 0xFFFFFFFF);

  // End of two 32-byte stabs, each an id and a 28-byte frame.
  const std::size_t stabs_end = 12 + 64;
  // After the 4 bytes of building count and pack_mask, and the building's 40-byte header.
  const std::size_t portal = stabs_end + 4 + 40;
  struct Case {
    const char* name;
    Bytes bytes;
    Lines context;
  };
  // The orientation case cuts 2 bytes into the quaternion and the failure names w, so w is the
  // quaternion's first field read.
  const Case cases[] = {
      {"empty", {}, {"While parsing field 'id' in LandblockInfo"}},
      {"15 bytes",
       cut(wg::encode_landblock_info({}), 15),
       {"While parsing field 'pack_mask' in LandblockInfo"}},
      {"third stab missing",
       cut(three_objects, 12 + 64),
       {"While parsing field 'id' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"huge object count",
       cut(huge_count, 12),
       {"While parsing field 'id' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"huge object count, one stab and more",
       huge_with_data,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"stab orientation cut",
       cut(full, 12 + 4 + 12 + 2),
       {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"building count cut",
       cut(full, stabs_end + 1),
       {"While parsing field 'num_buildings' in LandblockInfo"}},
      {"portal count cut",
       cut(full, portal - 2),
       {"While parsing field 'num_portals' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {"stab list cut",
       cut(full, portal + 10),
       {"While parsing field 'stab_list' in PortalInternal", "While parsing field 'portals' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {"restriction pair cut",
       cut(full, full.size() - 4),
       {"While parsing field 'tables' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = LandblockInfo::unpack(c.bytes);
    ASSERT_FALSE(info);
    ASSERT_TRUE(info.error().is<DatError::BinRead>());
    EXPECT_EQ(read_error(info.error()).cause, "failed to fill whole buffer");
    EXPECT_EQ(read_error(info.error()).context, c.context);
  }
  // display() puts the cause first and then each context line.
  EXPECT_EQ(
      LandblockInfo::unpack(cut(wg::encode_landblock_info({}), 15)).error().display(),
      "Binary read error: failed to fill whole buffer\nWhile parsing field 'pack_mask' in LandblockInfo");
}

TEST(LandblockInfo, FailedNestedRecordPutsTheReaderBack) {
  const Bytes full = wg::encode_landblock_info({.buildings = {{.portals = {{.stab_list = {1, 2}}}}}});
  const Bytes short_building = cut(full, full.size() - 1);
  // Offset 16 is where the building starts in a record with no objects.
  common::RecordReader r(short_building, 16);
  auto b = BuildInfo::read(r);
  ASSERT_FALSE(b);
  EXPECT_EQ(r.position(), 16u);
}

}  // namespace
}  // namespace tarnwick::dat
