#pragma once

// The bake's time stamp: UTC to the second, "YYYY-MM-DDTHH:MM:SSZ".

#include <cstdint>
#include <string>

namespace tarnwick::manifest {

// The system clock now; a clock set before 1970 gives "1970-01-01T00:00:00Z".
std::string iso_8601_now();

// Seconds since 1970-01-01T00:00:00Z; negative values count as 0. The year has at least
// four digits.
std::string iso_8601_from_unix_seconds(std::int64_t s);

}  // namespace tarnwick::manifest
