#include "tarnwick/common/record_reader.hpp"

#include <gtest/gtest.h>

#include "tarnwick/common/math.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::common {
namespace {

std::vector<std::uint8_t> floats(std::initializer_list<float> fs) {
  std::vector<std::uint8_t> out(fs.size() * 4);
  std::memcpy(out.data(), fs.begin(), out.size());
  return out;
}

TEST(RecordReader, ReadsLittleEndianScalars) {
  const std::vector<std::uint8_t> b{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  RecordReader r(b);
  EXPECT_EQ(*r.u8(), 0x01);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0x12345678u);
  EXPECT_EQ(*r.i32(), -1);
  EXPECT_EQ(r.remaining(), 0u);
  auto e = r.u8();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().cause, "failed to fill whole buffer");
}

TEST(RecordReader, Vector3ConsumesTwelveBytesAndRestoresOnFailure) {
  auto b = floats({1, 2, 3});
  RecordReader ok(b);
  auto v = read_vector3(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->z, 3.0f);
  EXPECT_EQ(ok.position(), 12u);

  b.pop_back();
  RecordReader short_r(b);
  auto bad = read_vector3(short_r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context, std::vector<std::string>{"While parsing field 'z' in Vector3"});
  EXPECT_EQ(short_r.position(), 0u);
}

TEST(RecordReader, NestedContextIsInnermostFirst) {
  auto b = floats({1, 2, 3});
  b.resize(14);
  RecordReader r(b, 0);
  auto s = read_sphere(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "failed to fill whole buffer\nWhile parsing field 'radius' in Sphere");
  auto q = floats({1, 0, 0, 0});
  RecordReader rq(q);
  auto quat = read_quaternion(rq);
  ASSERT_TRUE(quat);
  EXPECT_EQ(quat->w, 1.0f);
  EXPECT_EQ(quat->x, 0.0f);
}

}  // namespace
}  // namespace tarnwick::common
