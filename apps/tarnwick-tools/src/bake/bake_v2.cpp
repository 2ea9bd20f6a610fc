/*
 * Keeps, for each namespace in bundle order, one catalog row per stored resource: its file id,
 * size and the leading bytes of its digest. Once the bundle is released, it writes the convention
 * links and then the catalogs from those rows. It builds the manifest from the namespace names the
 * catalog step returns, plus fixed URL templates. The pipeline must call shard_stored for every
 * resource, then write_outputs, then manifest, because only write_outputs fills names_.
 */
#include "bake/bake_v2.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bake/catalog_rows.hpp"
#include "bake/convention_links.hpp"
#include "bake/namespace_catalogs.hpp"
#include "bake/namespace_slugs.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/json.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

namespace {

class BakeV2 final : public BakeVersion {
 public:
  ShardLayout shard_layout() const override { return ShardLayout::prefix_sharded(); }

  // Slugs name the link folders and the catalogs: refuse those that cannot before anything
  // is written.
  ToolResult<void> start(const InputBundle& bundle) override { return check_namespace_slugs(bundle); }

  void shard_stored(const InputBundle& bundle, const InputBundle::Entry& e,
                    const mf::Sha256Digest& digest) override {
    // Bundle entries come sorted by label index, so a change of label opens the next namespace and
    // each label gets exactly one NamespaceRows. Starting current_label_ at UINT32_MAX makes the
    // first entry open one.
    if (e.label != current_label_) {
      namespaces_.push_back(NamespaceRows{std::string(bundle.label(e)), {}});
      current_label_ = e.label;
    }
    mf::CatalogEntry row{e.file_id, e.bytes.size(), {}};
    // A row keeps only the first digest_prefix.size() bytes of the digest, not the whole of it.
    std::copy_n(digest.begin(), row.digest_prefix.size(), row.digest_prefix.begin());
    namespaces_.back().rows.push_back(row);
  }

  // The convention links, then the catalogs, which use the rows up.
  ToolResult<void> write_outputs(const OutputTree& tree, StepClock& clock) override {
    // Links must come first: the catalog step takes namespaces_ by move, which would leave nothing
    // for the links afterwards.
    TRY(write_convention_symlinks(namespaces_, tree));
    clock.done("links");
    names_ = TRY(write_namespace_catalogs(std::move(namespaces_), tree));
    clock.done("catalogs");
    return {};
  }

  ToolResult<VersionManifest> manifest(ManifestParts parts) override {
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
    // parts.boot_pack was passed to BootPackV2::from without std::move, so its covers are still
    // here to count.
    out.boot_covers = parts.boot_pack.covers.size();
    auto text = mf::to_json(m);
    if (!text)
      return std::unexpected(ToolError::validation(fmt::format("serialize v2 manifest: {}", text.error())));
    return VersionManifest{std::move(*text), std::move(out)};
  }

 private:
  std::vector<NamespaceRows> namespaces_;     // in bundle order
  std::uint32_t current_label_ = UINT32_MAX;  // none yet
  std::vector<std::string> names_;            // the labels sorted, once the catalogs are written
};

}  // namespace

std::unique_ptr<BakeVersion> make_bake_v2() {
  return std::make_unique<BakeV2>();
}

}  // namespace kestrand
