#include "bake/shards.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "bake/bake.hpp"
#include "bake/boot_pack.hpp"
#include "bake/generated_at.hpp"
#include "bake/output_fs.hpp"
#include "bake/step_clock.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/json.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/timestamp.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

ToolResult<void> create_output_dir(const std::filesystem::path& output) {
  if (auto r = create_dir_all(output); !r) {
    return std::unexpected(ToolError::validation(
        fmt::format("create output dir {}: {}", debug_path(output), r.error().display())));
  }
  return {};
}

ToolResult<void> write_manifest_text(const std::filesystem::path& path, const std::string& text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = write_file_atomic(path, bytes); !r) {
    return std::unexpected(
        ToolError::validation(fmt::format("write {}: {}", debug_path(path), r.error().display())));
  }
  return {};
}

ToolResult<ShardRows> write_shards(const InputBundle& bundle, const std::filesystem::path& output) {
  const auto shards_dir = output / "shards";
  auto dir_error = [&](const IoError& e) {
    return std::unexpected(
        ToolError::validation(fmt::format("create shards dir {}: {}", debug_path(shards_dir), e.display())));
  };
  if (auto r = create_dir_all(shards_dir); !r) return dir_error(r.error());
  auto dir = DirFd::open(shards_dir);
  if (!dir) return dir_error(dir.error());

  mf::Sha256 sha;
  std::unordered_set<mf::Sha256Digest, DigestHash> written;
  written.reserve(bundle.size());
  ShardRows out;
  out.labels.assign(bundle.labels().begin(), bundle.labels().end());
  out.rows.reserve(bundle.size());
  char name[64 + 4 + 1];
  ProgressStep step("shards", bundle.size());
  for (const auto& e : bundle.entries()) {
    step.tick();
    const auto digest = sha.digest(e.bytes);
    if (written.insert(digest).second) {
      std::snprintf(name, sizeof name, "%s.bin", mf::hex_lower(digest).c_str());
      if (auto r = store_file_at(*dir, name, e.bytes); !r) {
        return std::unexpected(ToolError::validation(
            fmt::format("write {}: {}", debug_path(shards_dir / name), r.error().display())));
      }
    }
    out.rows.push_back(ShardRows::Row{e.label, e.file_id, e.bytes.size(), digest});
  }
  return out;
}

mf::ShardMap to_shard_map(const ShardRows& shards) {
  mf::ShardMap map;
  map.reserve(shards.rows.size());
  for (const auto& row : shards.rows) {
    std::string h = mf::hex_lower(row.digest);
    std::string url = "shards/" + h + ".bin";
    map.emplace_back(mf::format_shard_key(shards.labels[row.label], row.file_id),
                     mf::ShardEntry{std::move(h), row.size, std::move(url)});
  }
  // Bundle order is label then id; the keys "{label}:0x{id:08X}" sort the same way except
  // where one label is a prefix of another, so sort to be exact.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(map.begin(), map.end(), by_key)) std::stable_sort(map.begin(), map.end(), by_key);
  return map;
}

ToolResult<mf::Manifest> shard_bundle(const KestrandOptions& options) {
  StepClock clock;
  const GeneratedAt generated_at = TRY(GeneratedAt::from_env());
  TRY(create_output_dir(options.output));
  auto bundle = std::make_optional(TRY(read_input_bundle(options)));
  clock.done("load");
  ShardRows shards = TRY(write_shards(*bundle, options.output));
  clock.done("shards");
  mf::BootPack boot = TRY(write_boot_pack(*bundle, options.boot_landblock, options.output));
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
  shards = {};
  clock.done("members");

  const auto path = options.output / "manifest.json";
  auto text = mf::to_json(manifest);
  if (!text) return std::unexpected(ToolError::validation(fmt::format("serialize manifest: {}", text.error())));
  TRY(write_manifest_text(path, *text));
  clock.done("manifest");
  return manifest;
}

}  // namespace kestrand
