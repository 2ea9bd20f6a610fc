#pragma once

// The shard stores of both bakes and the steps they share.
//
// Version 1 stores each distinct content once as "shards/{sha256}.bin" (64 hex digits).
// Version 2 stores it as "shards/{prefix2}/{sha256}.bin" named by the first 16 digest bytes
// (32 hex digits), gives every resource a link "shards/{slug}/0x{id:08X}.bin" pointing at
// its shard, and lists each namespace in a catalog "manifest/{slug}.bin".

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bake/bundle.hpp"
#include "bake/output_tree.hpp"
#include "error.hpp"
#include "tarnwick/manifest/catalog.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/manifest.hpp"

namespace kestrand {

// Creates the output directory and opens it as the tree every later step writes through:
// "create output dir {:?}: {}". Leftovers of an interrupted bake (temporary names of
// boot.rpk, manifest.json and the catalogs) are removed.
ToolResult<OutputTree> open_output_tree(const std::filesystem::path& output);

// The bake's error for a failed tree operation: "{what} {:?}: {}" with `path`, or the
// refusal naming a folder that holds entries where the bake must write.
ToolError tree_failure(std::string_view what, const std::filesystem::path& path, const TreeError& e);

// Hash of a digest or digest prefix for the sets of contents already written: its first
// eight bytes, which are already uniformly spread.
struct DigestHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& d) const {
    static_assert(N >= sizeof(std::size_t));
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Version 1: one row per resource, in bundle order, with the digest that names its shard.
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

// Version 1: writes each distinct content once and returns the rows.
ToolResult<ShardRows> write_shards(const InputBundle& bundle, const OutputTree& tree);
// The manifest's members, sorted by key: "{label}:0x{id:08X}" -> sha256, size and URL.
tarnwick::manifest::ShardMap to_shard_map(const ShardRows& shards);

// Catalog rows of one namespace, in bundle order.
struct NamespaceRows {
  std::string label;
  std::vector<tarnwick::manifest::CatalogEntry> rows;
};
struct ShardsV2 {
  std::vector<NamespaceRows> namespaces;
  std::uint64_t unique_shards = 0;
};

// Version 2: writes each distinct digest prefix once and collects the catalog rows.
ToolResult<ShardsV2> write_shards_v2(const InputBundle& bundle, const OutputTree& tree);
ToolResult<void> write_convention_symlinks(const std::vector<NamespaceRows>& rows, const OutputTree& tree);
// Returns the labels sorted by bytes.
ToolResult<std::vector<std::string>> write_namespace_catalogs(std::vector<NamespaceRows> rows,
                                                              const OutputTree& tree);
// Refuses labels whose slug cannot name a folder of its own ("." or "..") and labels
// that share one slug, before anything is written under them.
ToolResult<void> check_namespace_slugs(const InputBundle& bundle);

// Writes manifest.json whole through a temporary name: "write {:?}: {}".
ToolResult<void> write_manifest_text(const OutputTree& tree, const std::string& text);

}  // namespace kestrand
