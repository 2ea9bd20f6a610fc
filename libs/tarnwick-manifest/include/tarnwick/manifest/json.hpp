#pragma once

// manifest.json text for both schemas: two-space indentation, `"name": value`, members in
// document order, `{}` and `[]` when empty, UTF-8 written as is, no final newline.

#include <expected>
#include <string>

#include "tarnwick/manifest/manifest.hpp"

namespace tarnwick::manifest {

// `shards` is written in the order held, which the caller keeps ascending by key. Fails
// when a text is not valid UTF-8 (the document would be unreadable) or is 4 GiB or longer.
std::expected<std::string, std::string> to_json(const Manifest& manifest);
std::expected<std::string, std::string> to_json(const ManifestV2& manifest);

}  // namespace tarnwick::manifest
