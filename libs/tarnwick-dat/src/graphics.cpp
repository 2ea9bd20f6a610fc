/*
 * Reads a Frame as an origin vector followed by an orientation quaternion, each as a named field.
 * Setup models, landblock stabs, buildings, locations and lights all build on it.
 */
#include "tarnwick/dat/graphics.hpp"

#include "tarnwick/common/try.hpp"

namespace tarnwick::dat {

common::ReadResult<Frame> read_frame(common::RecordReader& r) {
  auto rec = r.record("Frame");
  Frame f;
  f.origin = TRY(rec.field("origin", [&] { return common::read_vector3(r); }));
  f.orientation = TRY(rec.field("orientation", [&] { return common::read_quaternion(r); }));
  return f;
}

}  // namespace tarnwick::dat
