#pragma once

// Convention links: every resource of a version 2 bake can also be fetched under a name
// built from its namespace and file id alone, "shards/{slug}/0x{id:08X}.bin", a symbolic
// link whose relative target "../{prefix2}/{sha256}.bin" is its shard.

#include <vector>

#include "bake/catalog_rows.hpp"
#include "bake/output_tree.hpp"
#include "error.hpp"

namespace kestrand {

// One link per row: "create symlink ns dir {:?}: {}", "symlink {:?} -> {}: {}". A link
// already there is replaced.
ToolResult<void> write_convention_symlinks(const std::vector<NamespaceRows>& rows, const OutputTree& tree);

}  // namespace kestrand
