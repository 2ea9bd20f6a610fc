/*
 * Implements the version 2 bake. shard_bundle_v2 first checks the namespace slugs and only then
 * writes anything. write_shards_v2 stores each new 16-byte digest prefix once under a folder named
 * by its first byte, and gathers catalog rows grouped by namespace. Once the boot pack is written
 * the bundle is dropped. The rows are read by write_convention_symlinks and then moved into
 * write_namespace_catalogs, which returns the sorted labels for the manifest. manifest.json is
 * written last.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bake/bake.hpp"
#include "bake/boot_pack.hpp"
#include "bake/generated_at.hpp"
#include "bake/shards.hpp"
#include "bake/step_clock.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/json.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/timestamp.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

namespace {

using Prefix = std::array<std::uint8_t, 16>;

std::unexpected<ToolError> fail(std::string text) { return std::unexpected(ToolError::validation(std::move(text))); }

}  // namespace

// The string_view values point into the bundle's labels, which outlive this call.
ToolResult<void> check_namespace_slugs(const InputBundle& bundle) {
  std::unordered_map<std::string, std::string_view> seen;
  for (const auto& label : bundle.labels()) {
    std::string slug = mf::namespace_slug(label);
    // Such a slug would make "shards/{slug}" the shards folder itself or the root.
    if (slug == "." || slug == "..") {
      return fail(fmt::format("namespace {} cannot name a folder: its slug is {}", debug_str(label),
                              debug_str(slug)));
    }
    // emplace keeps the first label under a slug, so the error names both that label and the later
    // one that collides.
    auto [it, inserted] = seen.emplace(slug, label);
    if (!inserted) {
      return fail(fmt::format("namespaces {} and {} share the slug {}", debug_str(it->second), debug_str(label),
                              debug_str(slug)));
    }
  }
  return {};
}

ToolResult<ShardsV2> write_shards_v2(const InputBundle& bundle, const OutputTree& tree) {
  auto shards_dir = tree.make_dir(tree.root(), "shards");
  if (!shards_dir) {
    return std::unexpected(
        tree_failure("create shards dir", tree.root().path() / "shards", shards_dir.error()));
  }

  ShardsV2 out;
  mf::Sha256 sha;
  // A content is written only when its 16-byte prefix is new; DigestHash reads the prefix's first
  // 8 bytes.
  std::unordered_set<Prefix, DigestHash> written;
  written.reserve(bundle.size());
  // Each prefix folder is made (or checked) once and held open, so a shard costs one
  // open of a single name below it.
  std::array<TreeDir, 256> prefix_dirs;
  char name[32 + 4 + 1];  // 32 hex + ".bin" + NUL
  // Sentinel that no real label index equals, so the first entry always opens a namespace group.
  const std::uint32_t no_label = UINT32_MAX;
  std::uint32_t current_label = no_label;

  ProgressStep step("shards", bundle.size());
  for (const auto& e : bundle.entries()) {
    step.tick();
    const auto digest = sha.digest(e.bytes);
    Prefix p;
    std::copy_n(digest.begin(), 16, p.begin());
    if (written.insert(p).second) {
      const std::string t = mf::hex_encode_16(p);
      // Indexed by the first byte, whose two hex digits are also the first two of `t` and the
      // folder's name.
      TreeDir& prefix_dir = prefix_dirs[p[0]];
      if (!prefix_dir.is_open()) {
        auto made = tree.make_dir(*shards_dir, std::string_view(t).substr(0, 2));
        if (!made) {
          return std::unexpected(
              tree_failure("create shard prefix dir", shards_dir->path() / t.substr(0, 2), made.error()));
        }
        // Kept open for every later shard whose first byte is the same.
        prefix_dir = std::move(*made);
      }
      std::snprintf(name, sizeof name, "%s.bin", t.c_str());
      if (auto r = tree.store_file(prefix_dir, name, e.bytes); !r) {
        return std::unexpected(tree_failure("write", prefix_dir.path() / name, r.error()));
      }
    }
    // A new group starts whenever the label differs from the previous entry's. One group per
    // namespace therefore needs each label's entries to be adjacent, as bundle order gives.
    if (e.label != current_label) {
      out.namespaces.push_back(NamespaceRows{std::string(bundle.label(e)), {}});
      current_label = e.label;
    }
    // Every entry gets a row, including ones whose shard was written by an earlier entry.
    out.namespaces.back().rows.push_back(mf::CatalogEntry{e.file_id, e.bytes.size(), p});
  }
  // Counts distinct prefixes, which is the number of shard files written.
  out.unique_shards = written.size();
  return out;
}

ToolResult<void> write_convention_symlinks(const std::vector<NamespaceRows>& rows, const OutputTree& tree) {
  // "0x" + 8 hex digits + ".bin" + NUL.
  char name[2 + 8 + 4 + 1];
  std::string target;
  std::uint64_t links = 0;
  // The rows are counted first so the progress step knows its total.
  for (const auto& ns : rows) links += ns.rows.size();
  ProgressStep step("links", links);
  for (const auto& ns : rows) {
    // The namespace folder sits beside the two-hex prefix folders; check_namespace_slugs has
    // already refused "." and "..".
    const std::string rel = "shards/" + mf::namespace_slug(ns.label);
    auto dir = tree.make_dir(tree.root(), rel);
    if (!dir)
      return std::unexpected(tree_failure("create symlink ns dir", tree.root().path() / rel, dir.error()));
    for (const auto& row : ns.rows) {
      step.tick();
      const std::string t = mf::hex_encode_16(row.digest_prefix);
      // Relative to shards/{slug}/, for example a prefix starting "ab" gives "../ab/ab….bin" with
      // all 32 hex digits.
      target.assign("../").append(t, 0, 2).append("/").append(t).append(".bin");
      // For example id 0x1A gives "0x0000001A.bin".
      std::snprintf(name, sizeof name, "0x%08X.bin", row.file_id);
      if (auto r = tree.make_link(*dir, name, target); !r) {
        // A blocking folder gets tree_failure's refusal; any other error is reported together with
        // the link target.
        if (r.error().foreign_folder)
          return std::unexpected(tree_failure("symlink", dir->path() / name, r.error()));
        return fail(fmt::format("symlink {} -> {}: {}", debug_path(dir->path() / name), target,
                                r.error().io.display()));
      }
    }
  }
  return {};
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(std::vector<NamespaceRows> rows,
                                                              const OutputTree& tree) {
  auto dir = tree.make_dir(tree.root(), "manifest");
  if (!dir)
    return std::unexpected(tree_failure("create manifest dir", tree.root().path() / "manifest", dir.error()));
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const auto& ns : rows) names.push_back(ns.label);
  // Sorting a copy of the labels leaves `rows` in bundle order for the catalogs written below.
  std::stable_sort(names.begin(), names.end());

  ProgressStep step("catalogs", rows.size());
  // `rows` is taken by value so each namespace's entries can be moved into its catalog without a
  // copy.
  for (auto& ns : rows) {
    step.tick();
    const auto catalog = mf::NamespaceCatalog::new_(ns.label, 0, std::move(ns.rows));
    const std::string name = mf::namespace_slug(ns.label) + ".bin";
    const auto path = dir->path() / name;
    // Written under a temporary name and renamed into place: a reader never sees a short
    // catalog.
    auto file = tree.begin_file(*dir, name);
    if (!file) return std::unexpected(tree_failure("create catalog", path, file.error()));
    // The catalog streams into the temporary file's descriptor; if that fails, commit is never
    // reached and the final name is untouched.
    if (auto written = catalog.write_to(file->fd()); !written) {
      return fail(fmt::format("write catalog {}: {}", debug_path(path), written.error()));
    }
    if (auto r = tree.commit(std::move(*file)); !r)
      return std::unexpected(tree_failure("write catalog", path, r.error()));
  }
  return names;
}

ToolResult<BakeOutputV2> shard_bundle_v2(const KestrandOptions& options) {
  StepClock clock;
  const GeneratedAt generated_at = TRY(GeneratedAt::from_env());
  const OutputTree tree = TRY(open_output_tree(options.output));
  auto bundle = std::make_optional(TRY(read_input_bundle(options)));
  clock.done("load");
  // Runs before the first shard is written, so a slug clash leaves no partial output.
  TRY(check_namespace_slugs(*bundle));
  ShardsV2 shards = TRY(write_shards_v2(*bundle, tree));
  clock.done("shards");
  mf::BootPack boot = TRY(write_boot_pack(*bundle, options.boot_landblock, tree));
  clock.done("boot pack");
  // Counted here so the returned output can report it; `boot` itself is converted below.
  const std::uint64_t boot_covers = boot.covers.size();
  // Copied out because the bundle is released before the manifest is built.
  const mf::ManifestSource source{bundle->portal_dat_iteration, bundle->cell_dat_iteration,
                                  bundle->local_dat_iteration};
  bundle.reset();  // every resource is written; what is left needs only the rows
  clock.done("release");
  TRY(write_convention_symlinks(shards.namespaces, tree));
  clock.done("links");
  // Moved in, so `shards.namespaces` is empty after this line; only unique_shards is read later.
  std::vector<std::string> names = TRY(write_namespace_catalogs(std::move(shards.namespaces), tree));
  clock.done("catalogs");

  BakeOutputV2 out;
  auto& m = out.manifest;
  m.version = 2;
  m.generated_at = generated_at.stamp();
  m.source = source;
  m.boot_pack = mf::BootPackV2::from(boot);
  m.catalog_version = 1;
  m.namespaces = std::move(names);
  // "{sha256_prefix2}" is the prefix folder's two hex digits, and "{sha256}" the 32-digit prefix
  // name used by write_shards_v2.
  m.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  m.catalog_url_template = "manifest/{namespace_slug}.bin";

  auto text = mf::to_json(m);
  if (!text) return fail(fmt::format("serialize v2 manifest: {}", text.error()));
  TRY(write_manifest_text(tree, *text));
  clock.done("manifest");
  out.unique_shards = shards.unique_shards;
  out.boot_covers = boot_covers;
  return out;
}

}  // namespace kestrand
