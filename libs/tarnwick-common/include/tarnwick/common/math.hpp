#pragma once

// Small fixed float records embedded in asset records. Nothing computes with them; what
// matters is that each consumes exactly its width: Vector3 12 bytes (x, y, z), Quaternion
// 16 bytes (w first, then x, y, z), Sphere 16 bytes (center, radius).

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::common {

struct Vector3 {
  float x = 0, y = 0, z = 0;
};

struct Quaternion {
  float w = 0, x = 0, y = 0, z = 0;
};

struct Sphere {
  Vector3 center;
  float radius = 0;
};

ReadResult<Vector3> read_vector3(RecordReader& r);
ReadResult<Quaternion> read_quaternion(RecordReader& r);
ReadResult<Sphere> read_sphere(RecordReader& r);

}  // namespace tarnwick::common
