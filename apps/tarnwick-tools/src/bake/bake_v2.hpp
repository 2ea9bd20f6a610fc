#pragma once

// Version 2 of the bake (the default): shards named by the first 16 digest bytes and spread
// over prefix folders, "shards/{prefix2}/{sha256}.bin"; a convention link per resource,
// "shards/{slug}/0x{id:08X}.bin"; a catalog per namespace, "manifest/{slug}.bin"; and a
// small manifest.json of URL templates.

#include <cstdint>
#include <string>
#include <vector>

#include "bake/bake_version.hpp"
#include "bake/catalog_rows.hpp"

namespace kestrand {

class BakeV2 final : public BakeVersion {
 public:
  ShardLayout shard_layout() const override { return ShardLayout::prefix_sharded(); }
  // Refuses namespaces whose slugs cannot name their folders and catalogs.
  ToolResult<void> start(const InputBundle& bundle) override;
  void shard_stored(const InputBundle& bundle, const InputBundle::Entry& entry,
                    const tarnwick::manifest::Sha256Digest& digest) override;
  // The convention links, then the catalogs.
  ToolResult<void> write_outputs(const OutputTree& tree, StepClock& clock) override;
  ToolResult<VersionManifest> manifest(ManifestParts parts) override;

 private:
  static constexpr std::uint32_t kNoLabel = UINT32_MAX;

  std::vector<NamespaceRows> namespaces_;  // in bundle order
  std::uint32_t current_label_ = kNoLabel;
  std::vector<std::string> names_;  // the labels sorted, once the catalogs are written
};

}  // namespace kestrand
