#pragma once

// Log records go to standard error. Two environment variables configure them:
//   KESTRAND_LOG        level filter: a global level and/or name=level pairs, comma-separated,
//                       e.g. "warn" or "off,tarnwick_dat::archive=warn". Unset: errors only.
//   KESTRAND_LOG_STYLE  colours: "auto" (the default: only on a terminal), "always" or "never".

#include <string_view>

namespace kestrand {

// Installs the default logger (stderr) and the level filter. Loggers created later — the
// archive writer clones the default logger under its own name — take their level from the
// same filter when they are initialised through spdlog's registry.
void init_logging(std::string_view filter, std::string_view style);
void init_logging_from_env();

}  // namespace kestrand
