/*
 * Reads the packed float records Vector3, Quaternion and Sphere as named records, so a short
 * buffer reports which field ran out and leaves the reader at the record's start.
 */
#include "tarnwick/common/math.hpp"

#include "tarnwick/common/try.hpp"

namespace tarnwick::common {

ReadResult<Vector3> read_vector3(RecordReader& r) {
  auto rec = r.record("Vector3");
  Vector3 v;
  v.x = TRY(rec.field("x", [&] { return r.f32(); }));
  v.y = TRY(rec.field("y", [&] { return r.f32(); }));
  v.z = TRY(rec.field("z", [&] { return r.f32(); }));
  return v;
}

ReadResult<Quaternion> read_quaternion(RecordReader& r) {
  auto rec = r.record("Quaternion");
  Quaternion q;
  // In the stored order the quaternion's w comes before x, y and z.
  q.w = TRY(rec.field("w", [&] { return r.f32(); }));
  q.x = TRY(rec.field("x", [&] { return r.f32(); }));
  q.y = TRY(rec.field("y", [&] { return r.f32(); }));
  q.z = TRY(rec.field("z", [&] { return r.f32(); }));
  return q;
}

ReadResult<Sphere> read_sphere(RecordReader& r) {
  auto rec = r.record("Sphere");
  Sphere s;
  // A failure inside the center keeps the Vector3 context line and adds the center line after it.
  s.center = TRY(rec.field("center", [&] { return read_vector3(r); }));
  s.radius = TRY(rec.field("radius", [&] { return r.f32(); }));
  return s;
}

}  // namespace tarnwick::common
