/*
 * Tests that iso_8601_from_unix_seconds renders Unix seconds as UTC "YYYY-MM-DDTHH:MM:SSZ" text.
 * It checks fixed calendar cases, including leap-year rules, a year past four digits, and negative
 * input, which is expected to give the epoch. It then compares against std::chrono's civil
 * calendar on random seconds and checks the largest int64 input. Finally it checks that
 * iso_8601_now agrees with the system clock.
 */
#include "tarnwick/manifest/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::manifest {
namespace {

TEST(Timestamp, CalendarExamples) {
  struct Case {
    std::int64_t s;
    const char* want;
  };
  for (const Case& c : {
           Case{0, "1970-01-01T00:00:00Z"},
           Case{86399, "1970-01-01T23:59:59Z"},
           Case{951782400, "2000-02-29T00:00:00Z"},   // leap day, year divisible by 400
           Case{4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
           Case{94694399, "1972-12-31T23:59:59Z"},    // day 366 of a leap year
           Case{1714564800 + 3723, "2024-05-01T13:02:03Z"},
           Case{253402300799, "9999-12-31T23:59:59Z"},
           Case{253402300800, "10000-01-01T00:00:00Z"},  // the year widens past four digits
           Case{-1, "1970-01-01T00:00:00Z"},
           Case{std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
       }) {
    // The input is streamed on failure so a failing case names its seconds.
    EXPECT_EQ(iso_8601_from_unix_seconds(c.s), c.want) << c.s;
  }
}

// Against the standard library's civil calendar over its whole year range.
TEST(Timestamp, AgreesWithStdChronoCalendar) {
  using namespace std::chrono;
  // Last second of 32767-12-31: the day count after that date, times 86400, minus one.
  const std::int64_t last = (sys_days{year{32767} / December / 31}.time_since_epoch().count() + 1) *
                                std::int64_t{86400} - 1;
  std::mt19937_64 rng(1234);
  std::uniform_int_distribution<std::int64_t> dist(0, last);
  for (int i = 0; i < 20000; ++i) {
    // The first iteration tests the upper bound itself rather than a random draw.
    const std::int64_t s = i == 0 ? last : dist(rng);
    // s is never negative here, so truncating / and % agree with flooring to whole days.
    const sys_days day{days{s / 86400}};
    const year_month_day ymd{day};
    const std::int64_t in_day = s % 86400;
    const std::string want = fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600,
        in_day / 60 % 60, in_day % 60);
    ASSERT_EQ(iso_8601_from_unix_seconds(s), want) << s;
  }
}

// The expected year has twelve digits, so no four-digit width limit is applied at the top of the
// int64 range.
TEST(Timestamp, LargestInputEndsPromptly) {
  EXPECT_EQ(iso_8601_from_unix_seconds(std::numeric_limits<std::int64_t>::max()),
            "292277026596-12-04T15:30:07Z");
}

TEST(Timestamp, NowIsCurrentUtcToTheSecond) {
  const std::int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string now = iso_8601_now();
  const std::int64_t after =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
  // The clock may tick between the two reads, so either second is accepted.
  EXPECT_TRUE(now == iso_8601_from_unix_seconds(before) ||
              now == iso_8601_from_unix_seconds(after))
      << now;
}

}  // namespace
}  // namespace tarnwick::manifest
