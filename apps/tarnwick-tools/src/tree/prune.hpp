#pragma once

// prune: removes from a local tree what nothing needs any more — shard files that no
// catalog (or version 1 member) of the tree or of any kept tree refers to, convention
// links for ids the tree's catalogs no longer hold, and temporary files an interrupted
// bake left behind. Every name is resolved beneath an open folder without following links
// and only regular files (shards, temporaries) and links (convention links) are removed;
// folders and anything else stay. A tree whose documents cannot all be read is refused
// before anything is removed.
//
// A running bake into the same folder writes shards before its manifest: do not prune
// while one runs. Temporary files of a process that is still alive are left alone.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/tree/tree.hpp"

namespace kestrand::tree_cmd {

struct PruneOptions {
  std::string dir;
  std::vector<std::string> keep;
  bool dry_run = false;
};

struct PruneItem {
  enum class Kind { shard, link, temporary };
  Kind kind = Kind::shard;
  std::string path;  // relative to the tree
  std::uint64_t bytes = 0;
};

struct PruneReport {
  bool dry_run = false;
  std::vector<PruneItem> items;  // removed, or to be removed in a dry run

  std::size_t count(PruneItem::Kind kind) const;
  std::uint64_t bytes(PruneItem::Kind kind) const;
};

tarnwick::tree::TreeResult<PruneReport> prune_tree(const PruneOptions& options);

std::string render_prune_summary(const PruneReport& report);

}  // namespace kestrand::tree_cmd
