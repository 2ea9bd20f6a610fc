/*
 * Formats Unix seconds as ISO 8601 UTC text "YYYY-MM-DDThh:mm:ssZ" using plain Gregorian
 * arithmetic rather than the C time functions. iso_8601_now feeds it the system clock truncated to
 * whole seconds.
 */
#include "tarnwick/manifest/timestamp.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace tarnwick::manifest {

namespace {

constexpr std::int64_t seconds_per_day = 86400;
// Any 400 consecutive Gregorian years hold exactly 97 leap years.
constexpr std::int64_t days_per_400_years = 400 * 365 + 97;

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string iso_8601_from_unix_seconds(std::int64_t s) {
  // Times before 1970 print as the epoch, which also keeps every later division and remainder
  // non-negative.
  if (s < 0) s = 0;
  std::int64_t days = s / seconds_per_day;

  // Whole 400-year cycles first, so the year walk stays short for any input.
  std::int64_t year = 1970 + days / days_per_400_years * 400;
  // 1970 plus any multiple of 400 years has the same leap pattern as 1970, so the walk restarts
  // from that year with under 400 steps. E.g. s = 366 * 86400 gives 366 days: 1970 takes 365,
  // leaving day 1 of 1971, which is 1971-01-02.
  days %= days_per_400_years;
  for (;;) {
    const std::int64_t length = is_leap(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }

  const std::array<std::int64_t, 12> month_lengths{31, is_leap(year) ? 29 : 28, 31, 30, 31, 30,
                                                    31, 31, 30, 31, 30, 31};
  int month = 0;
  while (days >= month_lengths[month]) days -= month_lengths[month++];

  // Whole days are multiples of 86400, so the time of day comes straight from s.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1,
                     s / 3600 % 24, s / 60 % 60, s % 60);
}

std::string iso_8601_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return iso_8601_from_unix_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace tarnwick::manifest
