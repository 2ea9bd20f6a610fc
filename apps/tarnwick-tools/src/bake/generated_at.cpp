#include "bake/generated_at.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "debug_text.hpp"
#include "tarnwick/manifest/timestamp.hpp"

namespace kestrand {

namespace {

std::unexpected<ToolError> refuse(std::string_view value, std::string_view reason) {
  return std::unexpected(ToolError::validation(
      fmt::format("parse {} {}: {} (expected whole seconds since 1970-01-01T00:00:00Z, at most {})",
                  kSourceDateEpochVar, debug_str(value), reason, kLatestSourceDateEpoch)));
}

}  // namespace

ToolResult<GeneratedAt> GeneratedAt::from_env() {
  const char* value = std::getenv(std::string(kSourceDateEpochVar).c_str());
  if (value == nullptr) return from_value(std::nullopt);
  return from_value(std::string_view(value));
}

ToolResult<GeneratedAt> GeneratedAt::from_value(std::optional<std::string_view> value) {
  GeneratedAt at;
  if (!value) return at;
  // Digits only: no sign, no blanks, no other radix. A set but empty variable is refused
  // too, since a pipeline that meant to pin the time would otherwise get the clock.
  if (value->empty()) return refuse(*value, "cannot parse integer from empty string");
  std::int64_t seconds = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return refuse(*value, "invalid digit found in string");
    seconds = seconds * 10 + (c - '0');
    if (seconds > kLatestSourceDateEpoch) return refuse(*value, "number too large");
  }
  at.fixed_ = seconds;
  return at;
}

std::string GeneratedAt::stamp() const {
  if (fixed_) return tarnwick::manifest::iso_8601_from_unix_seconds(*fixed_);
  return tarnwick::manifest::iso_8601_now();
}

}  // namespace kestrand
