#pragma once

// Version 1 of the bake: shards named by the whole digest, "shards/{sha256}.bin", and a
// manifest.json that lists every resource with its shard.

#include <cstdint>
#include <string>
#include <vector>

#include "bake/bake_version.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/manifest.hpp"

namespace kestrand {

// One row per resource, in bundle order, with the digest that names its shard.
struct ShardRows {
  struct Row {
    std::uint32_t label;  // index into labels
    std::uint32_t file_id;
    std::uint64_t size;
    tarnwick::manifest::Sha256Digest digest;
  };
  std::vector<std::string> labels;
  std::vector<Row> rows;
};

// The manifest's members, sorted by key: "{label}:0x{id:08X}" -> sha256, size and URL.
tarnwick::manifest::ShardMap to_shard_map(const ShardRows& shards);

class BakeV1 final : public BakeVersion {
 public:
  ShardLayout shard_layout() const override { return ShardLayout::whole_digest(); }
  ToolResult<void> start(const InputBundle& bundle) override;
  void shard_stored(const InputBundle& bundle, const InputBundle::Entry& entry,
                    const tarnwick::manifest::Sha256Digest& digest) override;
  // Writes nothing of its own: turns the rows into the manifest's members.
  ToolResult<void> write_outputs(const OutputTree& tree, StepClock& clock) override;
  ToolResult<VersionManifest> manifest(ManifestParts parts) override;

 private:
  ShardRows rows_;
  tarnwick::manifest::ShardMap members_;
};

}  // namespace kestrand
