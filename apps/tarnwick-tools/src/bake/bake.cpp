// The bake, step by step, the same for both manifest versions: the output folder, the load,
// the shards, the boot pack, the release of the bundle, the version's own outputs, and
// manifest.json last, so that its presence marks a finished bake. What differs between the
// versions sits behind BakeVersion (bake/bake_version.hpp). A failed step ends the bake at
// once; what earlier steps wrote stays.

#include "bake/bake.hpp"

#include <optional>
#include <span>

#include <fmt/format.h>

#include "bake/bake_v1.hpp"
#include "bake/bake_v2.hpp"
#include "bake/bake_version.hpp"
#include "bake/boot_pack.hpp"
#include "bake/generated_at.hpp"
#include "bake/output_folder.hpp"
#include "bake/shard_store.hpp"
#include "bake/step_clock.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/common/try.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

namespace {

// Stores every resource's shard, in bundle order, and tells the version of each. Returns
// the number of distinct shards written.
ToolResult<std::uint64_t> write_shards(const InputBundle& bundle, const OutputTree& tree,
                                       BakeVersion& version) {
  ShardWriter shards = TRY(ShardWriter::open(tree, version.shard_layout(), bundle.size()));
  ProgressStep step("shards", bundle.size());
  for (const auto& e : bundle.entries()) {
    step.tick();
    version.shard_stored(bundle, e, TRY(shards.store(e.bytes)));
  }
  return shards.unique();
}

// Writes manifest.json whole through a temporary name: "write {:?}: {}".
ToolResult<void> write_manifest_text(const OutputTree& tree, const std::string& text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = tree.replace_file(tree.root(), "manifest.json", bytes); !r) {
    return std::unexpected(tree_failure("write", tree.root().path() / "manifest.json", r.error()));
  }
  return {};
}

ToolResult<BakeOutput> run_bake(const KestrandOptions& options, BakeVersion& version) {
  StepClock clock;
  const GeneratedAt generated_at = TRY(GeneratedAt::from_env());
  const OutputTree tree = TRY(open_output_tree(options.output));
  auto bundle = std::make_optional(TRY(read_input_bundle(options)));
  clock.done("load");
  TRY(version.start(*bundle));
  const std::uint64_t unique_shards = TRY(write_shards(*bundle, tree, version));
  clock.done("shards");
  mf::BootPack boot = TRY(write_boot_pack(*bundle, options.boot_landblock, tree));
  clock.done("boot pack");
  const mf::ManifestSource source{bundle->portal_dat_iteration(), bundle->cell_dat_iteration(),
                                  bundle->local_dat_iteration()};
  // Every resource is written: give their memory back before the version's own outputs and
  // the manifest, which need only what the version kept of each.
  bundle.reset();
  clock.done("release");
  TRY(version.write_outputs(tree, clock));
  VersionManifest manifest =
      TRY(version.manifest(ManifestParts{generated_at.stamp(), source, std::move(boot), unique_shards}));
  TRY(write_manifest_text(tree, manifest.json));
  clock.done("manifest");
  return std::move(manifest.output);
}

}  // namespace

ToolResult<mf::Manifest> shard_bundle(const KestrandOptions& options) {
  auto out = TRY(run_bake(options, *make_bake_v1()));
  return std::move(std::get<BakeOutputV1>(out).manifest);
}

ToolResult<BakeOutputV2> shard_bundle_v2(const KestrandOptions& options) {
  auto out = TRY(run_bake(options, *make_bake_v2()));
  return std::move(std::get<BakeOutputV2>(out));
}

ToolResult<BakeOutput> shard_bundle_dispatch(const KestrandOptions& options) {
  switch (options.manifest_version) {
    case 1:
      return run_bake(options, *make_bake_v1());
    case 2:
      return run_bake(options, *make_bake_v2());
    default:
      return std::unexpected(ToolError::validation(fmt::format(
          "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
  }
}

std::string done_line(const std::filesystem::path& output, const BakeOutput& result) {
  struct Counts {
    std::uint32_t version;
    std::uint64_t unique_shards;
    std::uint64_t boot_covers;
  };
  // A v1 manifest lists one shard member per resource, so its count is the resource count
  // even where resources share content.
  const Counts counts = std::visit(
      [](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, BakeOutputV1>) {
          return Counts{1, r.manifest.shards.size(), r.manifest.boot_pack.covers.size()};
        } else {
          return Counts{r.manifest.version, r.unique_shards, r.boot_covers};
        }
      },
      result);
  return fmt::format(
      "kestrand: done \u2014 manifest v{}, {} unique shards, {} boot covers, manifest.json at {}\n",
      counts.version, counts.unique_shards, counts.boot_covers, debug_path(output / "manifest.json"));
}

}  // namespace kestrand
