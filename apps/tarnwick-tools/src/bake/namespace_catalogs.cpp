/*
 * Writes one catalog file per namespace under manifest/ and returns the namespace labels sorted
 * for the manifest. Each catalog is written to a temporary name and then committed. The rows are
 * taken by value because each namespace's rows are moved into its catalog.
 */
#include "bake/namespace_catalogs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bake/output_folder.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

ToolResult<std::vector<std::string>> write_namespace_catalogs(std::vector<NamespaceRows> rows,
                                                              const OutputTree& tree) {
  auto dir = tree.make_dir(tree.root(), "manifest");
  if (!dir)
    return std::unexpected(tree_failure("create manifest dir", tree.root().path() / "manifest", dir.error()));
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const auto& ns : rows) names.push_back(ns.label);
  // std::string compares bytes, so the result is in byte order. The catalogs themselves are still
  // written in the order the rows arrive.
  std::stable_sort(names.begin(), names.end());

  ProgressStep step("catalogs", rows.size());
  for (auto& ns : rows) {
    step.tick();
    // The rows are moved in, leaving ns.rows empty; only ns.label is read after this.
    const auto catalog = mf::NamespaceCatalog::new_(ns.label, 0, std::move(ns.rows));
    const std::string name = mf::namespace_slug(ns.label) + ".bin";
    const auto path = dir->path() / name;
    // Written under a temporary name and renamed into place: a reader never sees a short
    // catalog.
    auto file = tree.begin_file(*dir, name);
    if (!file) return std::unexpected(tree_failure("create catalog", path, file.error()));
    // On a failed write the file is never committed, so the catalog's own name never gets a short
    // file.
    if (auto written = catalog.write_to(file->fd()); !written) {
      return std::unexpected(
          ToolError::validation(fmt::format("write catalog {}: {}", debug_path(path), written.error())));
    }
    if (auto r = tree.commit(std::move(*file)); !r)
      return std::unexpected(tree_failure("write catalog", path, r.error()));
  }
  return names;
}

}  // namespace kestrand
