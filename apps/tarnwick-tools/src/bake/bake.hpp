#pragma once

// The two bakes and the dispatch between them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "error.hpp"
#include "options.hpp"
#include "tarnwick/manifest/manifest.hpp"

namespace kestrand {

struct BakeOutputV1 {
  tarnwick::manifest::Manifest manifest;
};

struct BakeOutputV2 {
  tarnwick::manifest::ManifestV2 manifest;
  std::uint64_t unique_shards = 0;
  std::uint64_t boot_covers = 0;
};

using BakeOutput = std::variant<BakeOutputV1, BakeOutputV2>;

// Version 1: every shard listed in manifest.json.
ToolResult<tarnwick::manifest::Manifest> shard_bundle(const KestrandOptions& options);
// Version 2 (the default): prefix-sharded store, catalogs and convention links.
ToolResult<BakeOutputV2> shard_bundle_v2(const KestrandOptions& options);
// Runs the bake of options.manifest_version; any version but 1 and 2 is refused at once.
ToolResult<BakeOutput> shard_bundle_dispatch(const KestrandOptions& options);

// The line printed after a successful bake: schema version, unique shards, boot covers and
// the manifest's path (`output` as typed, joined with "manifest.json").
std::string done_line(const std::filesystem::path& output, const BakeOutput& result);

}  // namespace kestrand
