#include "bake/output_folder.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"

namespace kestrand {

ToolResult<OutputTree> open_output_tree(const std::filesystem::path& output) {
  auto fail = [&](const IoError& e) {
    return std::unexpected(
        ToolError::validation(fmt::format("create output dir {}: {}", debug_path(output), e.display())));
  };
  if (auto r = create_dir_all(output); !r) return fail(r.error());
  auto tree = OutputTree::open(output);
  if (!tree) return fail(tree.error());
  // A bake killed while it wrote boot.rpk, a catalog or manifest.json left its temporary
  // file; removing one that cannot be removed is left to prune, as it harms no reader.
  if (auto names = tree->list_leftovers(tree->root())) {
    for (const auto& name : *names) {
      const auto of = OutputTree::temporary_target(name);
      if (of == "boot.rpk" || of == "manifest.json") (void)tree->remove(tree->root(), name);
    }
  }
  if (auto manifest_dir = tree->open_dir(tree->root(), "manifest")) {
    if (auto names = tree->list_leftovers(*manifest_dir)) {
      for (const auto& name : *names) {
        if (OutputTree::temporary_target(name).ends_with(".bin")) (void)tree->remove(*manifest_dir, name);
      }
    }
  }
  return std::move(*tree);
}

ToolError tree_failure(std::string_view what, const std::filesystem::path& path, const TreeError& e) {
  if (e.foreign_folder) {
    return ToolError::validation(
        fmt::format("replace {}: it is a folder that is not empty, and the bake removes no folder's contents",
                    debug_path(*e.foreign_folder)));
  }
  return ToolError::validation(fmt::format("{} {}: {}", what, debug_path(path), e.io.display()));
}

}  // namespace kestrand
