#include "logging.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace kestrand {
namespace {

spdlog::color_mode parse_style(std::string_view style) {
  std::string s(style);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "always") return spdlog::color_mode::always;
  if (s == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

void init_logging(std::string_view filter, std::string_view style) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(parse_style(style));
  auto logger = std::make_shared<spdlog::logger>("kestrand", std::move(sink));
  spdlog::set_default_logger(std::move(logger));
  // The registry's pattern is applied to every logger it initialises, clones included.
  spdlog::set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%l%$ %n] %v", spdlog::pattern_time_type::utc);
  // Start from errors only; the filter may raise or lower the global level and set named ones.
  // An empty filter still goes through the loader so that earlier named levels are cleared.
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::helpers::load_levels(filter.empty() ? std::string("error") : std::string(filter));
}

void init_logging_from_env() {
  init_logging(env("KESTRAND_LOG"), env("KESTRAND_LOG_STYLE"));
}

}  // namespace kestrand
