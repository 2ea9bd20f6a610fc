#pragma once

// The generator's file errors: "{what} {path}: {message} (os error {n})".

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick/common/io_error.hpp"

namespace tarnwick::worldgen {

inline std::string os_error(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {}", what, path.string(), common::os_error_text(code));
}

}  // namespace tarnwick::worldgen
