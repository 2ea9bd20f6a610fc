#include "bake/bake_v2.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bake/convention_links.hpp"
#include "bake/namespace_catalogs.hpp"
#include "bake/namespace_slugs.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/json.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

ToolResult<void> BakeV2::start(const InputBundle& bundle) { return check_namespace_slugs(bundle); }

void BakeV2::shard_stored(const InputBundle& bundle, const InputBundle::Entry& entry,
                          const mf::Sha256Digest& digest) {
  if (entry.label != current_label_) {
    namespaces_.push_back(NamespaceRows{std::string(bundle.label(entry)), {}});
    current_label_ = entry.label;
  }
  mf::CatalogEntry row{entry.file_id, entry.bytes.size(), {}};
  std::copy_n(digest.begin(), row.digest_prefix.size(), row.digest_prefix.begin());
  namespaces_.back().rows.push_back(row);
}

ToolResult<void> BakeV2::write_outputs(const OutputTree& tree, StepClock& clock) {
  TRY(write_convention_symlinks(namespaces_, tree));
  clock.done("links");
  names_ = TRY(write_namespace_catalogs(std::move(namespaces_), tree));
  clock.done("catalogs");
  return {};
}

ToolResult<VersionManifest> BakeV2::manifest(ManifestParts parts) {
  BakeOutputV2 out;
  auto& m = out.manifest;
  m.version = 2;
  m.generated_at = std::move(parts.generated_at);
  m.source = parts.source;
  m.boot_pack = mf::BootPackV2::from(parts.boot_pack);
  m.catalog_version = 1;
  m.namespaces = std::move(names_);
  m.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  m.catalog_url_template = "manifest/{namespace_slug}.bin";
  out.unique_shards = parts.unique_shards;
  out.boot_covers = parts.boot_pack.covers.size();

  auto text = mf::to_json(m);
  if (!text) return std::unexpected(ToolError::validation(fmt::format("serialize v2 manifest: {}", text.error())));
  return VersionManifest{std::move(*text), std::move(out)};
}

}  // namespace kestrand
