#include "tarnwick/dat/dat_file_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tarnwick::dat {
namespace {

TEST(DatFileMap, BehavesLikeAMapUnderGrowthAndCollidingIds) {
  // Ids that share their low bits or their high bits, sequential ids and random ones,
  // some repeated: the result must match an ordinary map with last-value-wins inserts.
  std::mt19937 rng(3);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ids.push_back(i << 20);
    ids.push_back(0x0E000000 + i);
    ids.push_back(static_cast<std::uint32_t>(rng()));
    ids.push_back(ids[rng() % ids.size()]);
  }
  ids.push_back(0);
  ids.push_back(0xFFFFFFFF);
  for (bool reserved : {false, true}) {
    DatFileMap map;
    if (reserved) map.reserve(ids.size());
    std::map<std::uint32_t, DatFileEntry> model;
    for (std::uint32_t k = 0; k < ids.size(); ++k) {
      const DatFileEntry e{k, ids[k], k * 3, k * 5, 0, 0};
      map.insert_or_assign(e);
      model.insert_or_assign(ids[k], e);
    }
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [id, e] : model) {
      const DatFileEntry* got = map.get(id);
      ASSERT_NE(got, nullptr) << id;
      EXPECT_EQ(*got, e);
    }
    std::size_t seen = 0;
    for (const auto& [id, e] : map) {
      EXPECT_EQ(id, e.id);
      EXPECT_EQ(model.at(id), e);
      ++seen;
    }
    EXPECT_EQ(seen, model.size());
    EXPECT_FALSE(map.contains(0x12345678));
    EXPECT_EQ(map.find(0x12345678), map.end());
  }
  EXPECT_EQ(DatFileMap{}.get(7), nullptr);
}

}  // namespace
}  // namespace tarnwick::dat
