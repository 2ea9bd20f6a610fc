/*
 * Runs the bake for the requested manifest version and wraps either result in one BakeOutput. It
 * also formats the closing summary line from whichever form that output holds.
 */
#include <fmt/format.h>

#include "bake/bake.hpp"
#include "debug_text.hpp"

namespace kestrand {

ToolResult<BakeOutput> shard_bundle_dispatch(const KestrandOptions& options) {
  // Only versions 1 and 2 are handled; any other number is refused before any bake runs.
  switch (options.manifest_version) {
    case 1: {
      auto manifest = shard_bundle(options);
      if (!manifest) return std::unexpected(std::move(manifest).error());
      // The version 1 manifest is wrapped so that both versions travel in the same variant.
      return BakeOutput{BakeOutputV1{std::move(*manifest)}};
    }
    case 2: {
      auto v2 = shard_bundle_v2(options);
      if (!v2) return std::unexpected(std::move(v2).error());
      return BakeOutput{std::move(*v2)};
    }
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
        // Chosen at compile time for each alternative. For version 1 the counts are read off the
        // manifest's own lists. For version 2 they are the counts the bake already tallied, and
        // the version is the manifest's own.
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
