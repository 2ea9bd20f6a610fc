#pragma once

// The placement frame embedded in landblock, setup and animation records: 28 bytes, the
// origin (Vector3, 12 bytes) then the orientation (Quaternion, 16 bytes, w first).

#include "tarnwick/common/math.hpp"
#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

struct Frame {
  common::Vector3 origin;
  common::Quaternion orientation;
};

common::ReadResult<Frame> read_frame(common::RecordReader& r);

}  // namespace tarnwick::dat
