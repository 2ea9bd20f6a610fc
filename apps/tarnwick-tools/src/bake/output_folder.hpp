#pragma once

// The bake's output folder: made and opened as the tree every step writes through, cleared
// of what an interrupted bake left behind, and the one form of the bake's error for a tree
// operation that failed.

#include <filesystem>
#include <string_view>

#include "bake/output_tree.hpp"
#include "error.hpp"

namespace kestrand {

// Creates the output directory and opens it as the tree every later step writes through:
// "create output dir {:?}: {}". Leftovers of an interrupted bake (temporary names of
// boot.rpk, manifest.json and the catalogs) are removed.
ToolResult<OutputTree> open_output_tree(const std::filesystem::path& output);

// The bake's error for a failed tree operation: "{what} {:?}: {}" with `path`, or the
// refusal naming a folder that holds entries where the bake must write.
ToolError tree_failure(std::string_view what, const std::filesystem::path& path, const TreeError& e);

}  // namespace kestrand
