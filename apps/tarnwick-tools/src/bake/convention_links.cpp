/*
 * Writes one symbolic link per catalog row under shards/{slug}, named by the row's file id and
 * pointing at the shard file named by the hex form of its digest prefix. The links are counted
 * first so the progress step knows its total. Each namespace's folder is made before its links,
 * and the first failure ends the walk.
 */
#include "bake/convention_links.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bake/output_folder.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

ToolResult<void> write_convention_symlinks(const std::vector<NamespaceRows>& rows, const OutputTree& tree) {
  // Room for "0x", eight hex digits, ".bin" and the terminator; a 32-bit id printed with %08X
  // never needs more than eight digits.
  char name[2 + 8 + 4 + 1];
  std::string target;
  std::uint64_t links = 0;
  for (const auto& ns : rows) links += ns.rows.size();
  ProgressStep step("links", links);
  for (const auto& ns : rows) {
    const std::string rel = "shards/" + mf::namespace_slug(ns.label);
    auto dir = tree.make_dir(tree.root(), rel);
    if (!dir)
      return std::unexpected(tree_failure("create symlink ns dir", tree.root().path() / rel, dir.error()));
    for (const auto& row : ns.rows) {
      step.tick();
      const std::string t = mf::hex_encode_16(row.digest_prefix);
      // Example: hex text "ab12" gives "../ab/ab12.bin", which from shards/{slug} resolves to
      // shards/ab/ab12.bin.
      target.assign("../").append(t, 0, 2).append("/").append(t).append(".bin");
      std::snprintf(name, sizeof name, "0x%08X.bin", row.file_id);
      if (auto r = tree.make_link(*dir, name, target); !r) {
        // An entry-holding folder in the link's place gets the shared refusal; any other failure
        // is reported with the link's target.
        if (r.error().foreign_folder)
          return std::unexpected(tree_failure("symlink", dir->path() / name, r.error()));
        return std::unexpected(ToolError::validation(fmt::format(
            "symlink {} -> {}: {}", debug_path(dir->path() / name), target, r.error().io.display())));
      }
    }
  }
  return {};
}

}  // namespace kestrand
