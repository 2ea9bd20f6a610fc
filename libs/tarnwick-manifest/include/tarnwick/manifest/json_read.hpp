#pragma once

// Reading manifest.json back, either schema. Members the document does not know are
// ignored, so a newer writer's additions do not break an older reader; a member that is
// missing or of the wrong type is an error naming it by its path ("boot_pack.size").

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/manifest/manifest.hpp"

namespace tarnwick::manifest {

using AnyManifest = std::variant<Manifest, ManifestV2>;

// Parses the text (UTF-8 is checked) and picks the schema from `version`: 1 or 2, any
// other value is refused. v1 `shards` members are kept in document order.
std::expected<AnyManifest, std::string> parse_manifest(std::string_view text);

}  // namespace tarnwick::manifest
