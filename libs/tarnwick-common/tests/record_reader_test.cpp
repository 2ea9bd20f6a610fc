/*
 * Tests RecordReader and the math record readers: little-endian scalars, context lines added
 * innermost first, and a failed record leaving the reader where the record began. Float buffers
 * are built by copying host floats, which matches the little-endian host the reader requires.
 */
#include "tarnwick/common/record_reader.hpp"

#include <gtest/gtest.h>

#include "tarnwick/common/math.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::common {
namespace {

// Each float becomes its four stored bytes, so floats({1, 2, 3}) is a 12-byte Vector3.
std::vector<std::uint8_t> floats(std::initializer_list<float> fs) {
  std::vector<std::uint8_t> out(fs.size() * 4);
  std::memcpy(out.data(), fs.begin(), out.size());
  return out;
}

TEST(RecordReader, ReadsLittleEndianScalars) {
  // In order: 01; 34 12 as 0x1234; 78 56 34 12 as 0x12345678; four FF bytes as -1.
  const std::vector<std::uint8_t> b{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  RecordReader r(b);
  EXPECT_EQ(*r.u8(), 0x01);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0x12345678u);
  EXPECT_EQ(*r.i32(), -1);
  EXPECT_EQ(r.remaining(), 0u);
  // Past the end a read fails with the standard cause and no context, because no record is
  // involved.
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

  // Dropping one byte leaves 11, so x and y read, z fails, and the reader goes back to 0.
  b.pop_back();
  RecordReader short_r(b);
  auto bad = read_vector3(short_r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context, std::vector<std::string>{"While parsing field 'z' in Vector3"});
  EXPECT_EQ(short_r.position(), 0u);
}

TEST(RecordReader, NestedContextIsInnermostFirst) {
  auto b = floats({1, 2, 3});
  // With 14 bytes the 12-byte center reads and the radius finds only 2 bytes, so only the Sphere
  // line appears.
  b.resize(14);
  RecordReader r(b, 0);
  auto s = read_sphere(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "failed to fill whole buffer\nWhile parsing field 'radius' in Sphere");
  // Stored as w, x, y, z, so w is 1.
  auto q = floats({1, 0, 0, 0});
  RecordReader rq(q);
  auto quat = read_quaternion(rq);
  ASSERT_TRUE(quat);
  EXPECT_EQ(quat->w, 1.0f);
  EXPECT_EQ(quat->x, 0.0f);
}

}  // namespace
}  // namespace tarnwick::common

namespace tarnwick::common {
namespace {

// A record built from two nested ones, the way asset records embed a placement frame.
struct Frame {
  Vector3 origin;
  Quaternion orientation;
};

// Nests a Vector3 and a Quaternion the way the math readers nest fields: 12 plus 16 bytes, 28 in
// all.
ReadResult<Frame> read_frame(RecordReader& r) {
  auto rec = r.record("Frame");
  Frame f;
  f.origin = TRY(rec.field("origin", [&] { return read_vector3(r); }));
  f.orientation = TRY(rec.field("orientation", [&] { return read_quaternion(r); }));
  return f;
}

TEST(RecordReader, NestedFailureKeepsInnerContextAndRestoresTheOuterStart) {
  struct Case {
    std::size_t frame_bytes;
    std::vector<std::string> context;  // empty: the frame is read
  };
  // 27 bytes fail at the quaternion's z (bytes 24 to 28), 12 fail at its w, 11 at the vector's z
  // and 0 at the vector's x; each time the inner line comes first.
  const Case cases[] = {
      {28, {}},
      {27, {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {12, {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {11, {"While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame"}},
      {0, {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
  };
  for (const Case& c : cases) {
    // Three bytes of something else first, so "restored" cannot be confused with 0.
    auto b = floats({0, 1, 2, 3, 4, 5, 6});
    b.insert(b.begin(), {0xAA, 0xBB, 0xCC});
    // Cutting the buffer to 3 plus frame_bytes decides which field runs out; the frame holds
    // origin 0, 1, 2 and orientation 3, 4, 5, 6.
    b.resize(3 + c.frame_bytes);
    RecordReader r(b, 3);
    auto f = read_frame(r);
    if (c.context.empty()) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->origin.z, 2.0f);
      EXPECT_EQ(f->orientation.w, 3.0f);
      EXPECT_EQ(f->orientation.z, 6.0f);
      EXPECT_EQ(r.position(), 3u + 28u);
    } else {
      ASSERT_FALSE(f) << c.frame_bytes;
      EXPECT_EQ(f.error().cause, "failed to fill whole buffer");
      EXPECT_EQ(f.error().context, c.context) << c.frame_bytes;
      // The outer record began at 3, so a failure in the quaternion also undoes the 12 bytes of
      // the origin.
      EXPECT_EQ(r.position(), 3u) << c.frame_bytes;
    }
  }
}

TEST(RecordReader, SphereReportsItsCenterAndBytesAndCountsAreBounded) {
  // With 8 bytes the center's z fails, giving three lines from the cause outwards.
  auto b = floats({1, 2});
  RecordReader r(b);
  auto s = read_sphere(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "failed to fill whole buffer\nWhile parsing field 'z' in Vector3\nWhile parsing field 'center' in Sphere");

  auto full = floats({1, 2, 3, 4});
  RecordReader whole(full);
  ASSERT_TRUE(read_sphere(whole));
  EXPECT_EQ(whole.position(), 16u);

  const std::vector<std::uint8_t> ten(10);
  // The reader starts at 2 of 10, so 8 bytes remain.
  RecordReader t(ten, 2);
  // Two items of 4 fit in 8; three of 3 need 9 and do not.
  EXPECT_TRUE(t.can_hold(2, 4));
  EXPECT_FALSE(t.can_hold(3, 3));
  EXPECT_FALSE(t.can_hold(std::uint64_t{1} << 63, 2));  // no overflow in the product
  // A zero item size fits whatever the count.
  EXPECT_TRUE(t.can_hold(1000, 0));
  // Asking for 9 of the 8 bytes fails and leaves the position at 2.
  ASSERT_FALSE(t.bytes(9));
  EXPECT_EQ(t.position(), 2u);
  auto eight = t.bytes(8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 8u);
  EXPECT_EQ(t.remaining(), 0u);
}

}  // namespace
}  // namespace tarnwick::common
