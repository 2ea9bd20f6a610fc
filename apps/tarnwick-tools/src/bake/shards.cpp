/*
 * Implements the version 1 bake and the steps both bakes share: opening the output tree, turning
 * tree errors into tool errors and writing manifest.json. shard_bundle runs its steps in a fixed
 * order. It opens the tree, reads the bundle, then write_shards hashes every resource and stores
 * each distinct digest once. The boot pack is written next. Only after that is the bundle dropped
 * and to_shard_map asked to build the sorted members, and the manifest text goes out last. A
 * StepClock logs the time each step took.
 */
#include "bake/shards.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "bake/bake.hpp"
#include "bake/boot_pack.hpp"
#include "bake/generated_at.hpp"
#include "bake/step_clock.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/json.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/timestamp.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

ToolResult<OutputTree> open_output_tree(const std::filesystem::path& output) {
  // Every failure here, whether creating or opening the folder, is reported as "create output dir"
  // with the path the caller gave.
  auto fail = [&](const IoError& e) {
    return std::unexpected(
        ToolError::validation(fmt::format("create output dir {}: {}", debug_path(output), e.display())));
  };
  // Creates any missing parents too, so that OutputTree::open below has a folder to open.
  if (auto r = create_dir_all(output); !r) return fail(r.error());
  auto tree = OutputTree::open(output);
  if (!tree) return fail(tree.error());
  // A bake killed while it wrote boot.rpk, a catalog or manifest.json left its temporary
  // file; removing one that cannot be removed is left to prune, as it harms no reader.
  if (auto names = tree->list_leftovers(tree->root())) {
    for (const auto& name : *names) {
      const auto of = OutputTree::temporary_target(name);
      // Only temporaries whose target is boot.rpk or manifest.json are removed at the root; other
      // leftovers stay, and a failed removal is ignored.
      if (of == "boot.rpk" || of == "manifest.json") (void)tree->remove(tree->root(), name);
    }
  }
  // If the manifest folder cannot be opened, for example because no version 2 bake made it yet,
  // there is nothing to clean and this block is skipped.
  if (auto manifest_dir = tree->open_dir(tree->root(), "manifest")) {
    if (auto names = tree->list_leftovers(*manifest_dir)) {
      for (const auto& name : *names) {
        // Catalogs are the only files written here under temporary names, and their targets end in
        // ".bin".
        if (OutputTree::temporary_target(name).ends_with(".bin")) (void)tree->remove(*manifest_dir, name);
      }
    }
  }
  return std::move(*tree);
}

ToolError tree_failure(std::string_view what, const std::filesystem::path& path, const TreeError& e) {
  // A non-empty folder stands where a file must go; the message names that folder instead of
  // `path`, and `what` is not used.
  if (e.foreign_folder) {
    return ToolError::validation(
        fmt::format("replace {}: it is a folder that is not empty, and the bake removes no folder's contents",
                    debug_path(*e.foreign_folder)));
  }
  return ToolError::validation(fmt::format("{} {}: {}", what, debug_path(path), e.io.display()));
}

ToolResult<void> write_manifest_text(const OutputTree& tree, const std::string& text) {
  // Views the text's own bytes without copying; `text` must stay alive until the call returns.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = tree.replace_file(tree.root(), "manifest.json", bytes); !r) {
    return std::unexpected(tree_failure("write", tree.root().path() / "manifest.json", r.error()));
  }
  return {};
}

ToolResult<ShardRows> write_shards(const InputBundle& bundle, const OutputTree& tree) {
  auto dir = tree.make_dir(tree.root(), "shards");
  if (!dir)
    return std::unexpected(tree_failure("create shards dir", tree.root().path() / "shards", dir.error()));

  mf::Sha256 sha;
  // Keyed by the whole 32-byte digest, so two contents are merged only when their full SHA-256
  // matches.
  std::unordered_set<mf::Sha256Digest, DigestHash> written;
  // Each entry adds at most one digest, so the bundle's size bounds the set and it never rehashes.
  written.reserve(bundle.size());
  ShardRows out;
  out.labels.assign(bundle.labels().begin(), bundle.labels().end());
  out.rows.reserve(bundle.size());
  // 64 hex digits + ".bin" + NUL.
  char name[64 + 4 + 1];
  ProgressStep step("shards", bundle.size());
  for (const auto& e : bundle.entries()) {
    step.tick();
    const auto digest = sha.digest(e.bytes);
    // insert reports true only the first time a digest appears, so the first entry in bundle order
    // writes the file and later equal contents only add a row.
    if (written.insert(digest).second) {
      std::snprintf(name, sizeof name, "%s.bin", mf::hex_lower(digest).c_str());
      if (auto r = tree.store_file(*dir, name, e.bytes); !r) {
        return std::unexpected(tree_failure("write", dir->path() / name, r.error()));
      }
    }
    // Every entry gets a row, duplicates included; `label` stays an index into `labels`, which
    // avoids a string copy per row.
    out.rows.push_back(ShardRows::Row{e.label, e.file_id, e.bytes.size(), digest});
  }
  return out;
}

mf::ShardMap to_shard_map(const ShardRows& shards) {
  mf::ShardMap map;
  map.reserve(shards.rows.size());
  for (const auto& row : shards.rows) {
    std::string h = mf::hex_lower(row.digest);
    // For example "shards/" + 64 hex digits + ".bin", the same name write_shards gave the file.
    std::string url = "shards/" + h + ".bin";
    map.emplace_back(mf::format_shard_key(shards.labels[row.label], row.file_id),
                     mf::ShardEntry{std::move(h), row.size, std::move(url)});
  }
  // Bundle order is label then id; the keys "{label}:0x{id:08X}" sort the same way except
  // where one label is a prefix of another, so sort to be exact.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Labels "a" and "a-b" show the prefix case: "a-b:0x…" sorts before "a:0x…" because '-' is below
  // ':'. The check skips sorting in the usual case; stable_sort keeps bundle order among equal
  // keys.
  if (!std::is_sorted(map.begin(), map.end(), by_key)) std::stable_sort(map.begin(), map.end(), by_key);
  return map;
}

ToolResult<mf::Manifest> shard_bundle(const KestrandOptions& options) {
  StepClock clock;
  // The stamp is read before anything is written, so a bad value fails the bake before the output
  // folder is touched.
  const GeneratedAt generated_at = TRY(GeneratedAt::from_env());
  const OutputTree tree = TRY(open_output_tree(options.output));
  // Held in an optional so that reset can free the bundle's memory partway through.
  auto bundle = std::make_optional(TRY(read_input_bundle(options)));
  clock.done("load");
  ShardRows shards = TRY(write_shards(*bundle, tree));
  clock.done("shards");
  mf::BootPack boot = TRY(write_boot_pack(*bundle, options.boot_landblock, tree));
  clock.done("boot pack");

  mf::Manifest manifest;
  manifest.version = 1;
  manifest.generated_at = generated_at.stamp();
  manifest.source = {bundle->portal_dat_iteration, bundle->cell_dat_iteration, bundle->local_dat_iteration};
  manifest.boot_pack = std::move(boot);
  // Every resource is written: give their memory back before the manifest's members and
  // its text, the largest allocations of a version 1 bake, are built.
  bundle.reset();
  clock.done("release");
  manifest.shards = to_shard_map(shards);
  // The rows are no longer needed once the map is built, so they are freed before the JSON text is
  // made.
  shards = {};
  clock.done("members");

  auto text = mf::to_json(manifest);
  // A serialization failure becomes a validation error; manifest.json is then left as it was.
  if (!text) return std::unexpected(ToolError::validation(fmt::format("serialize manifest: {}", text.error())));
  TRY(write_manifest_text(tree, *text));
  clock.done("manifest");
  return manifest;
}

}  // namespace kestrand
