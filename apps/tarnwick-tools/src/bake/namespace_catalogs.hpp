#pragma once

// The namespace catalogs of a version 2 bake: one "manifest/{slug}.bin" per namespace,
// listing its resources by file id with size and digest prefix.

#include <string>
#include <vector>

#include "bake/catalog_rows.hpp"
#include "bake/output_tree.hpp"
#include "error.hpp"

namespace kestrand {

// Writes each catalog whole through a temporary name: "create manifest dir {:?}: {}",
// "create catalog {:?}: {}", "write catalog {:?}: {}". Returns the labels sorted by bytes,
// the manifest's `namespaces`.
ToolResult<std::vector<std::string>> write_namespace_catalogs(std::vector<NamespaceRows> rows,
                                                              const OutputTree& tree);

}  // namespace kestrand
