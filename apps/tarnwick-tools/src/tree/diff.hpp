#pragma once

// diff: what changed between two bakes, from their manifests and catalogs alone (no shard
// is read), and the files to upload onto a server holding OLD to make it serve NEW.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/manifest/manifest.hpp"
#include "tarnwick/tree/source.hpp"
#include "tarnwick/tree/tree.hpp"

namespace kestrand::tree_cmd {

struct NamespaceDiff {
  std::string label;
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;  // same id, other digest or size
  std::size_t unchanged = 0;
};

struct DiffReport {
  std::string old_tree, new_tree;
  std::uint32_t old_version = 0, new_version = 0;
  std::vector<NamespaceDiff> namespaces;  // every label of either tree, sorted
  std::size_t new_shards = 0;             // shard files NEW needs that OLD lacks
  std::uint64_t new_shard_bytes = 0;
  bool boot_changed = false;
  tarnwick::manifest::ManifestSource old_source, new_source;
  // Relative paths to copy, in a safe order: new shard files, new or changed links,
  // catalogs, the boot pack, manifest.json last.
  std::vector<std::string> upload;
};

tarnwick::tree::TreeResult<DiffReport> diff_trees(tarnwick::tree::TreeSource& old_source,
                                                  tarnwick::tree::TreeSource& new_source);

std::string render_diff_summary(const DiffReport& report);
std::string render_diff_json(const DiffReport& report);
// One path a line, for rsync --files-from.
std::string render_upload_list(const DiffReport& report);

}  // namespace kestrand::tree_cmd
