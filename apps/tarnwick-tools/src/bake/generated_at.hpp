#pragma once

// The time a bake writes into `generated_at`. By default it is the system clock, read when
// the manifest is assembled. With SOURCE_DATE_EPOCH set (the reproducible-builds convention:
// whole seconds since 1970-01-01T00:00:00Z, plain decimal digits) it is that instant, so two
// bakes of the same input give byte-identical trees. The variable is read and checked before
// the bake creates anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrand {

inline constexpr std::string_view kSourceDateEpochVar = "SOURCE_DATE_EPOCH";
// 9999-12-31T23:59:59Z: the stamp keeps a four-digit year, which every ISO 8601 reader takes.
inline constexpr std::int64_t kLatestSourceDateEpoch = 253402300799;

class GeneratedAt {
 public:
  // From the process environment; a malformed SOURCE_DATE_EPOCH is a Validation error.
  static ToolResult<GeneratedAt> from_env();
  // `value` is the variable's text, or nothing when it is unset.
  static ToolResult<GeneratedAt> from_value(std::optional<std::string_view> value);

  // "YYYY-MM-DDTHH:MM:SSZ": the fixed instant, or the clock now.
  std::string stamp() const;

 private:
  std::optional<std::int64_t> fixed_;
};

}  // namespace kestrand
