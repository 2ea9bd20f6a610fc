#include "bake/shards.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "bake/bake.hpp"
#include "bake/boot_pack.hpp"
#include "bake/output_fs.hpp"
#include "debug_text.hpp"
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

ToolResult<mf::ShardMap> write_shards(const InputBundle& bundle, const std::filesystem::path& output) {
  const auto shards_dir = output / "shards";
  auto dir_error = [&](const IoError& e) {
    return std::unexpected(
        ToolError::validation(fmt::format("create shards dir {}: {}", debug_path(shards_dir), e.display())));
  };
  if (auto r = create_dir_all(shards_dir); !r) return dir_error(r.error());
  auto dir = DirFd::open(shards_dir);
  if (!dir) return dir_error(dir.error());

  mf::Sha256 sha;
  std::unordered_set<std::string> written;
  written.reserve(bundle.size());
  mf::ShardMap shards;
  shards.reserve(bundle.size());
  std::string name;
  for (const auto& e : bundle.entries()) {
    std::string h = mf::hex_lower(sha.digest(e.bytes));
    name.assign(h).append(".bin");
    if (written.insert(h).second) {
      if (auto r = store_file_at(*dir, name.c_str(), e.bytes); !r) {
        return std::unexpected(ToolError::validation(
            fmt::format("write {}: {}", debug_path(shards_dir / name), r.error().display())));
      }
    }
    std::string url = "shards/" + name;
    shards.emplace_back(mf::format_shard_key(bundle.label(e), e.file_id),
                        mf::ShardEntry{std::move(h), e.bytes.size(), std::move(url)});
  }
  // Bundle order is label then id; the keys "{label}:0x{id:08X}" sort the same way except
  // where one label is a prefix of another, so sort to be exact.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(shards.begin(), shards.end(), by_key)) {
    std::stable_sort(shards.begin(), shards.end(), by_key);
  }
  return shards;
}

ToolResult<mf::Manifest> shard_bundle(const KestrandOptions& options) {
  TRY(create_output_dir(options.output));
  const InputBundle bundle = TRY(read_input_bundle(options));
  mf::ShardMap shards = TRY(write_shards(bundle, options.output));
  mf::BootPack boot = TRY(write_boot_pack(bundle, options.boot_landblock, options.output));

  mf::Manifest manifest;
  manifest.version = 1;
  manifest.generated_at = mf::iso_8601_now();
  manifest.source = {bundle.portal_dat_iteration, bundle.cell_dat_iteration, bundle.local_dat_iteration};
  manifest.boot_pack = std::move(boot);
  manifest.shards = std::move(shards);

  const auto path = options.output / "manifest.json";
  auto text = mf::to_json(manifest);
  if (!text) return std::unexpected(ToolError::validation(fmt::format("serialize manifest: {}", text.error())));
  TRY(write_manifest_text(path, *text));
  return manifest;
}

}  // namespace kestrand
