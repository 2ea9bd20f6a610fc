#pragma once

// What sets the two bake versions apart, behind the one interface the pipeline in bake.cpp
// calls at fixed points. The output folder, the load, the shard store, the boot pack, the
// release of the bundle and manifest.json written last belong to the pipeline and run the
// same for both; a version chooses how shards are named, keeps what it needs of each stored
// resource, writes its own outputs once the bundle is gone, and makes its manifest.

#include <cstdint>
#include <string>

#include "bake/bake.hpp"
#include "bake/bundle.hpp"
#include "bake/output_tree.hpp"
#include "bake/shard_store.hpp"
#include "bake/step_clock.hpp"
#include "error.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/manifest.hpp"

namespace kestrand {

// What every manifest holds, gathered by the pipeline.
struct ManifestParts {
  std::string generated_at;
  tarnwick::manifest::ManifestSource source;
  tarnwick::manifest::BootPack boot_pack;
  std::uint64_t unique_shards = 0;  // distinct shard names written
};

struct VersionManifest {
  std::string json;   // the text of manifest.json
  BakeOutput output;  // the bake's result, for the driver's summary
};

class BakeVersion {
 public:
  virtual ~BakeVersion() = default;

  virtual ShardLayout shard_layout() const = 0;
  // Called once the bundle is loaded, before anything is written from it: refuses a bundle
  // this version cannot write.
  virtual ToolResult<void> start(const InputBundle& bundle) = 0;
  // A resource's shard is stored (or was already, with the same name): keeps what the
  // version needs of it. Called once per resource, in bundle order.
  virtual void shard_stored(const InputBundle& bundle, const InputBundle::Entry& entry,
                            const tarnwick::manifest::Sha256Digest& digest) = 0;
  // The version's own outputs, made after the bundle is released; each finished step is
  // reported to `clock`.
  virtual ToolResult<void> write_outputs(const OutputTree& tree, StepClock& clock) = 0;
  // The manifest document as JSON text, and the bake's result.
  virtual ToolResult<VersionManifest> manifest(ManifestParts parts) = 0;
};

}  // namespace kestrand
