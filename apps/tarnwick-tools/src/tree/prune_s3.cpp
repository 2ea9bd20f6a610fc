/*
 * Applies the folder prune's keep rules to a tree stored in an S3 bucket. prune_bucket loads the
 * bucket's tree and each kept tree, and collects sorted version 2 digest prefixes and version 1
 * shard paths plus a slug map of the bucket tree's namespaces. It then lists every key under the
 * prefix's shards/ and sorts each key by the number of slashes after shards/. Keys marked for
 * removal are reported and then deleted in a single delete_objects call, unless this is a dry run.
 * Nothing is deleted unless every load and the listing succeeded.
 */
#include "tree/prune_s3.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/s3/objects.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace s3 = tarnwick::s3;
namespace tt = tarnwick::tree;
using Prefix = std::array<std::uint8_t, 16>;

struct Loaded {
  tt::Tree tree;
  std::vector<tt::TreeNamespace> namespaces;
};

// Same refusal as the folder prune: a version 2 tree with a non-standard shard template cannot
// have its object names matched to prefixes.
tt::TreeResult<Loaded> load(tt::TreeSource& source) {
  auto tree = TRY(tt::Tree::open_manifest(source));
  if (tree.v2() && tree.shard_template().text() != tt::STANDARD_SHARD_TEMPLATE)
    return std::unexpected(tt::TreeError{
        std::string(tt::MANIFEST_PATH),
        fmt::format("shard_url_template {} is not the bake's {}, so which objects are shards is unknown",
                    debug_str(tree.shard_template().text()), debug_str(tt::STANDARD_SHARD_TEMPLATE))});
  auto namespaces = TRY(tree.load_all(source));
  return Loaded{std::move(tree), std::move(namespaces)};
}

}  // namespace

tt::TreeResult<PruneReport> prune_bucket(s3::S3Source& bucket, const std::vector<tt::TreeSource*>& keep,
                                         bool dry_run) {
  // The bucket is itself a TreeSource, so its manifest and catalogs are read through it.
  const Loaded tree = TRY(load(bucket));
  std::vector<Loaded> kept;
  for (auto* k : keep) kept.push_back(TRY(load(*k)));

  std::vector<Prefix> prefixes;
  std::vector<std::string> paths;
  // The lambda yields pointers to the bucket tree and every kept tree, so one loop gathers
  // references from all of them.
  for (const Loaded* t : [&] {
         std::vector<const Loaded*> all{&tree};
         for (const auto& k : kept) all.push_back(&k);
         return all;
       }()) {
    for (const auto& ns : t->namespaces)
      for (std::size_t r = 0; r < ns.rows.size(); ++r) {
        if (t->tree.v2()) prefixes.push_back(ns.rows[r].digest_prefix);
        else paths.push_back(t->tree.shard_path(ns, r));
      }
  }
  std::sort(prefixes.begin(), prefixes.end());
  std::sort(paths.begin(), paths.end());
  // Only the bucket's own tree decides which links stay.
  std::unordered_map<std::string, const tt::TreeNamespace*> slugs;
  if (tree.tree.v2())
    for (const auto& ns : tree.namespaces) slugs.emplace(mf::namespace_slug(ns.label), &ns);

  const auto& loc = bucket.location();
  // With prefix "site", root is "site/" and key "site/shards/x.bin" becomes path "shards/x.bin";
  // an empty prefix leaves keys unchanged.
  const std::string root = loc.prefix.empty() ? std::string() : loc.prefix + "/";
  auto listed = s3::list_objects(bucket.client(), root + "shards/");
  if (!listed) return std::unexpected(tt::TreeError{"shards", listed.error().message});

  PruneReport report;
  report.dry_run = dry_run;
  std::vector<std::string> doomed;
  for (const auto& object : *listed) {
    const std::string path = object.key.substr(root.size());
    // The listing was limited to root + "shards/", so every key starts with root followed by those
    // 7 characters.
    const std::string_view rest = std::string_view(path).substr(7);  // after "shards/"
    const auto slash = rest.find('/');
    bool remove = false;
    PruneItem::Kind kind = PruneItem::Kind::shard;
    if (slash == std::string_view::npos) {
      // A version 1 shard, "shards/{64 hex}.bin".
      remove = rest.size() == 68 && rest.ends_with(".bin") && tt::parse_sha256_hex(rest.substr(0, 64)) &&
               !std::binary_search(paths.begin(), paths.end(), path);
    } else if (rest.find('/', slash + 1) == std::string_view::npos) {
      const auto dir = rest.substr(0, slash);
      const auto name = rest.substr(slash + 1);
      // A name is tried as a shard first and as a link only if that fails; names that are neither
      // stay.
      if (const auto p = tt::parse_shard_name(dir, name)) {
        remove = !std::binary_search(prefixes.begin(), prefixes.end(), *p) &&
                 !std::binary_search(paths.begin(), paths.end(), path);
      } else if (const auto id = tt::parse_link_name(name)) {
        kind = PruneItem::Kind::link;
        const auto ns = slugs.find(std::string(dir));
        // A link object goes when its folder matches no namespace or that namespace no longer
        // holds the id.
        remove = ns == slugs.end() || ns->second->find(*id) == nullptr;
      }
    }
    if (!remove) continue;
    // Link objects are reported with 0 bytes.
    report.items.push_back({kind, path, kind == PruneItem::Kind::link ? 0 : object.size});
    doomed.push_back(object.key);
  }
  // On a deletion failure, only the error is returned and the report is dropped.
  if (!dry_run && !doomed.empty()) {
    auto deleted = s3::delete_objects(bucket.client(), doomed);
    if (!deleted) return std::unexpected(tt::TreeError{"", deleted.error().message});
  }
  return report;
}

}  // namespace kestrand::tree_cmd
