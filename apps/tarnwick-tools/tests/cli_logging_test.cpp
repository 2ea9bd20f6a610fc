/*
 * Checks init_logging, which takes a filter string and a colour setting. The level it sets must
 * reach loggers made after the call by cloning the default logger. Records below that level must
 * stay off standard error, and nothing may reach standard output. The fixture drops the archive
 * logger before and after each test and then resets to the empty filter, so no test sees another's
 * logger or levels.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "logging.hpp"

namespace kestrand {
namespace {

using spdlog::level::level_enum;

// A logger made later the way the archive writer makes its own: a clone of the default
// logger, initialised through the registry.
std::shared_ptr<spdlog::logger> late_logger(const std::string& name) {
  // The clone takes the default logger's level. initialize_logger then applies the registry's
  // settings to it, which is where a level given for this name in the filter has to come from.
  auto logger = spdlog::default_logger()->clone(name);
  spdlog::initialize_logger(logger);
  return logger;
}

class LoggingTest : public testing::Test {
 protected:
  // Another test's bake may have registered the archive logger already.
  void SetUp() override { spdlog::drop("tarnwick_dat::archive"); }
  void TearDown() override {
    spdlog::drop("tarnwick_dat::archive");
    init_logging("", "");
  }
};

TEST_F(LoggingTest, FilterReachesLoggersCreatedLater) {
  struct Case {
    const char* filter;
    level_enum archive;   // lowest level the archive logger shows
    level_enum fallback;  // lowest level the default logger shows
  };
  // The empty filter and one that does not parse both give err to every logger. A name=level entry
  // overrides the general level only for that name. Spaces around the comma and the equals sign
  // are accepted.
  const Case cases[] = {
      {"", level_enum::err, level_enum::err},
      {"warn", level_enum::warn, level_enum::warn},
      {"off,tarnwick_dat::archive=warn", level_enum::warn, level_enum::off},
      {"tarnwick_dat::archive=off", level_enum::off, level_enum::err},
      {"debug, tarnwick_dat::archive = error", level_enum::err, level_enum::debug},
      {"nonsense", level_enum::err, level_enum::err},
  };
  for (const auto& c : cases) {
    init_logging(c.filter, "never");
    auto archive = late_logger("tarnwick_dat::archive");
    EXPECT_EQ(archive->level(), c.archive) << c.filter;
    EXPECT_EQ(spdlog::default_logger()->level(), c.fallback) << c.filter;
    // Dropping it lets the next case create a fresh archive logger that picks up that case's
    // filter.
    spdlog::drop("tarnwick_dat::archive");
  }
}

TEST_F(LoggingTest, RecordsGoToStandardErrorOnlyAboveTheFilter) {
  init_logging("", "never");
  auto archive = late_logger("tarnwick_dat::archive");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  archive->warn("Compression failed for eor/portal:0x06000001: hidden");
  archive->error("shown record");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("hidden")));
  EXPECT_THAT(err, testing::HasSubstr("shown record"));
  EXPECT_THAT(err, testing::HasSubstr("tarnwick_dat::archive"));
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("\x1b[")));  // style "never": no colours

  spdlog::drop("tarnwick_dat::archive");
  // "always" must add colour escapes even though standard error is being captured rather than
  // shown on a terminal.
  init_logging("tarnwick_dat::archive=warn", "always");
  archive = late_logger("tarnwick_dat::archive");
  testing::internal::CaptureStderr();
  archive->warn("Compression failed for eor/portal:0x06000001: shown");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::AllOf(testing::HasSubstr("Compression failed for eor/portal:0x06000001: shown"),
                             testing::HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace kestrand
