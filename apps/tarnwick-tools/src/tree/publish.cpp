/*
 * Uploads a local tree to an S3 bucket in phases, so that the bucket's manifest only ever names
 * objects already present. Publisher::run reads and loads the local tree, makes sure the bucket
 * exists, reads the bucket's manifest, and chooses the upload list. The list is everything when
 * there is no manifest or its tree cannot be read, and otherwise what diff_trees reports. index
 * records which paths are catalogs, links and the boot pack, so phase_of can split the list into
 * shard, link, catalog, boot and manifest phases, which send handles in that order. object_for
 * builds each object and check verifies it just before its request goes out; the first failure
 * ends the run.
 */
#include "tree/publish.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/s3/objects.hpp"
#include "tree/diff.hpp"
#include "tree/progress.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace s3 = tarnwick::s3;
namespace tt = tarnwick::tree;

// Shards get a long-lived immutable header because a shard named by its digest never changes;
// everything else is no-cache, so clients revalidate.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// The order of the enumerators is the sending order: run uses their numeric value as the index
// into phases and kSteps.
enum class Phase { shard, link, catalog, boot, manifest };

struct Loaded {
  tt::Tree tree;
  std::vector<tt::TreeNamespace> namespaces;
};

// Unlike prune's load, this one does not check the shard template.
tt::TreeResult<Loaded> load(tt::TreeSource& source) {
  auto tree = TRY(tt::Tree::open_manifest(source));
  auto namespaces = TRY(tree.load_all(source));
  return Loaded{std::move(tree), std::move(namespaces)};
}

// The standard library here has no std::expected::transform_error.
template <typename T>
tt::TreeResult<T> from_source(tt::SourceResult<T>&& r) {
  if (!r) return std::unexpected(tt::TreeError::from(r.error()));
  return std::move(*r);
}
template <typename T>
tt::TreeResult<T> from_s3(std::expected<T, s3::S3Error>&& r) {
  if (!r) return std::unexpected(tt::TreeError{"", r.error().message});
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Everything a tree consists of, in the order a first upload sends it.
std::vector<std::string> full_upload(const Loaded& t) {
  std::vector<std::string> shards, links, catalogs;
  for (const auto& ns : t.namespaces) {
    for (std::size_t r = 0; r < ns.rows.size(); ++r) {
      shards.push_back(t.tree.shard_path(ns, r));
      if (t.tree.v2()) links.push_back(tt::link_path(ns.label, ns.rows[r].file_id));
    }
    // A namespace with no catalog path adds no catalog.
    if (!ns.catalog_path.empty()) catalogs.push_back(ns.catalog_path);
  }
  for (auto* list : {&shards, &links, &catalogs}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  std::vector<std::string> out = std::move(shards);
  out.insert(out.end(), links.begin(), links.end());
  out.insert(out.end(), catalogs.begin(), catalogs.end());
  out.push_back(t.tree.boot_url());
  out.emplace_back(tt::MANIFEST_PATH);
  return out;
}

// The SHA-256 a shard's name states: all of it (version 1, 64 characters) or its first 16
// bytes (version 2, 32 characters).
std::optional<std::vector<std::uint8_t>> named_digest(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (!name.ends_with(".bin")) return std::nullopt;
  name.remove_suffix(4);
  if (name.size() == 64) {
    if (auto d = tt::parse_sha256_hex(name)) return std::vector<std::uint8_t>(d->begin(), d->end());
    return std::nullopt;
  }
  if (name.size() == 32) {
    std::string padded(name);
    padded.append(32, '0');
    if (auto d = tt::parse_sha256_hex(padded)) return std::vector<std::uint8_t>(d->begin(), d->begin() + 16);
  }
  return std::nullopt;
}

// The bucket as diff sees it, with manifest.json served from the copy publish already
// fetched, so the old manifest is read once.
class KnownManifest final : public tt::TreeSource {
 public:
  KnownManifest(tt::TreeSource& inner, const std::vector<std::uint8_t>& manifest)
      : inner_(inner), manifest_(manifest) {}
  std::string describe() const override { return inner_.describe(); }
  tt::SourceTraits traits() const override { return inner_.traits(); }
  tt::SourceResult<std::vector<std::uint8_t>> read(const tt::ReadRequest& r) override {
    if (r.path != tt::MANIFEST_PATH) return inner_.read(r);
    // Enforces max_size on the cached bytes, so the too_large error still occurs.
    if (manifest_.size() > r.max_size)
      return std::unexpected(tt::SourceError{tt::SourceErrorKind::too_large, r.path, "too large"});
    return manifest_;
  }
  tt::SourceResult<tt::EntryStat> stat(std::string_view path) override { return inner_.stat(path); }
  void read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) override {
    inner_.read_many(count, request_at, done);
  }
  void stat_many(std::size_t count, const PathAt& path_at, const StatDone& done) override {
    inner_.stat_many(count, path_at, done);
  }

 private:
  tt::TreeSource& inner_;
  const std::vector<std::uint8_t>& manifest_;
};

class Publisher {
 public:
  Publisher(tt::TreeSource& local, s3::S3Source& bucket, const PublishOptions& options)
      : local_(local), bucket_(bucket), options_(options), progress_(options.progress) {}

  tt::TreeResult<PublishReport> run() {
    report_.from = local_.describe();
    report_.to = bucket_.describe();
    auto& client = bucket_.client();

    // The new tree first: nothing is sent for a tree that cannot be read.
    manifest_bytes_ = TRY(from_source(local_.read({std::string(tt::MANIFEST_PATH), tt::MANIFEST_MAX_BYTES})));
    auto fresh = TRY(load(local_));

    const bool exists = TRY(from_s3(s3::bucket_exists(client)));
    if (!exists) {
      if (!options_.create_bucket)
        return std::unexpected(tt::TreeError{
            "", fmt::format("bucket {} does not exist (--create-bucket makes it)", debug_str(client.bucket()))});
      TRY(from_s3(s3::create_bucket(client)));
    }

    std::vector<std::string> upload;
    // not_found means the bucket holds no tree; any other read error aborts before anything is
    // sent.
    auto old_manifest = bucket_.read({std::string(tt::MANIFEST_PATH), tt::MANIFEST_MAX_BYTES});
    if (!old_manifest && old_manifest.error().kind != tt::SourceErrorKind::not_found)
      return std::unexpected(tt::TreeError::from(old_manifest.error()));
    // old_tree is only read by diff_trees in the branch where the old manifest exists; otherwise
    // the wrapped bytes go unused.
    KnownManifest old_tree(bucket_, old_manifest ? *old_manifest : manifest_bytes_);
    if (!old_manifest) {
      report_.fresh = true;
      upload = full_upload(fresh);
    } else if (auto diff = diff_trees(old_tree, local_); diff) {
      upload = std::move(diff->upload);
      // The very same manifest: the bucket already serves this bake.
      if (*old_manifest == manifest_bytes_ && !upload.empty() && upload.back() == tt::MANIFEST_PATH)
        upload.pop_back();
    } else {
      // A bucket whose tree is damaged is repaired by sending everything.
      report_.old_unreadable = diff.error().display();
      upload = full_upload(fresh);
    }

    // index must run before phase_of and object_for, which read its maps. Those maps point into
    // fresh, which lives until run returns.
    index(fresh);
    std::vector<std::vector<std::string>> phases(5);
    for (auto& path : upload) {
      const Phase phase = phase_of(path, fresh);
      // With links turned off, link paths are dropped from the upload and from the link count.
      if (phase == Phase::link && !options_.links) continue;
      phases[static_cast<std::size_t>(phase)].push_back(std::move(path));
    }
    static constexpr const char* kSteps[] = {"publish: shards", "publish: links", "publish: catalogs",
                                             "publish: boot pack", "publish: manifest"};
    // Each phase is sent fully before the next begins, and a failure returns at once, so the
    // manifest is never sent after a failed shard or catalog.
    for (std::size_t p = 0; p < phases.size(); ++p) {
      TRY(send(static_cast<Phase>(p), phases[p], kSteps[p]));
    }
    report_.shards = phases[0].size();
    report_.links = phases[1].size();
    report_.catalogs = phases[2].size();
    report_.boot = !phases[3].empty();
    report_.manifest = !phases[4].empty();
    report_.bytes = client.stats().bytes_sent;
    report_.requests = client.stats().requests;
    report_.retries = client.stats().retries;
    return std::move(report_);
  }

 private:
  struct LinkRow {
    const tt::TreeNamespace* ns;
    std::size_t row;
  };

  // Catalog and link paths map to their namespace or row; the boot pack fields and the template
  // pointer also come from t.
  void index(const Loaded& t) {
    for (const auto& ns : t.namespaces) {
      if (!ns.catalog_path.empty()) catalogs_.emplace(ns.catalog_path, &ns);
      if (t.tree.v2())
        for (std::size_t r = 0; r < ns.rows.size(); ++r)
          links_.emplace(tt::link_path(ns.label, ns.rows[r].file_id), LinkRow{&ns, r});
    }
    boot_url_ = t.tree.boot_url();
    boot_size_ = t.tree.boot_size();
    boot_sha256_ = t.tree.boot_sha256();
    shard_template_ = &t.tree.shard_template();
  }

  // The tests run in this order, and any path found in no index is treated as a shard, which
  // includes version 1 shard paths.
  Phase phase_of(const std::string& path, const Loaded&) const {
    if (path == tt::MANIFEST_PATH) return Phase::manifest;
    if (path == boot_url_) return Phase::boot;
    if (catalogs_.contains(path)) return Phase::catalog;
    if (links_.contains(path)) return Phase::link;
    return Phase::shard;
  }

  tt::TreeResult<s3::PutObject> object_for(Phase phase, const std::string& path) {
    s3::PutObject o;
    o.key = bucket_.location().key_of(path);
    o.cache_control = std::string(phase == Phase::shard ? kImmutable : kRevalidate);
    // A link has no body, only a redirect to its shard's URL, built from the template and the hex
    // of the row's digest prefix.
    if (phase == Phase::link) {
      const auto& l = links_.at(path);
      o.redirect_location =
          bucket_.redirect_for(shard_template_->expand(mf::hex_encode_16(l.ns->rows[l.row].digest_prefix)));
      return o;
    }
    if (phase == Phase::manifest) {
      o.body = manifest_bytes_;
      o.content_type = "application/json";
    } else {
      // Read limits: the boot pack may be exactly its manifest size, catalogs up to the catalog
      // limit, and shards have no limit.
      const std::uint64_t limit = phase == Phase::boot      ? boot_size_
                                  : phase == Phase::catalog ? tt::CATALOG_MAX_BYTES
                                                            : tt::NO_SIZE_LIMIT;
      o.body = TRY(from_source(local_.read({path, limit})));
    }
    // One digest serves both the body_sha256 field and the check.
    const auto digest = sha_.digest(o.body);
    o.body_sha256 = mf::hex_lower(digest);
    TRY(check(phase, path, o.body, digest));
    return o;
  }

  // Shards are checked against the digest their name states, catalogs by decoding, and the boot
  // pack against the manifest's size and SHA-256. Links and the manifest pass unchecked.
  tt::TreeResult<void> check(Phase phase, const std::string& path, const std::vector<std::uint8_t>& body,
                             const mf::Sha256Digest& digest) const {
    auto damaged = [&](std::string why) {
      return std::unexpected(tt::TreeError{path, why + " (the tree is damaged: run kestrand-tree verify)"});
    };
    switch (phase) {
      case Phase::shard: {
        const auto named = named_digest(path);
        // Only as many bytes as the name states are compared: 32 for a 64-character name, 16 for a
        // 32-character one.
        if (named && !std::equal(named->begin(), named->end(), digest.begin()))
          return damaged("content does not match the digest in its name");
        return {};
      }
      case Phase::catalog:
        if (auto d = mf::decode_catalog(body); !d) return damaged(d.error());
        return {};
      case Phase::boot:
        if (body.size() != boot_size_ || mf::hex_lower(digest) != boot_sha256_)
          return damaged("does not have the manifest's size and SHA-256");
        return {};
      default: return {};
    }
  }

  // The first callback builds each request on demand and the second handles its outcome. When
  // building fails, the TreeError is saved in failure, so the original error is returned instead
  // of the flattened S3Error.
  tt::TreeResult<void> send(Phase phase, const std::vector<std::string>& paths, const char* step) {
    if (paths.empty()) return {};
    std::optional<tt::TreeError> failure;
    progress_.start(step, paths.size());
    auto r = bucket_.client().run(
        paths.size(),
        [&](std::size_t i) -> std::expected<std::optional<s3::S3Request>, s3::S3Error> {
          auto o = object_for(phase, paths[i]);
          if (!o) {
            failure = std::move(o).error();
            return std::unexpected(s3::S3Error{failure->display(), 0, {}, false});
          }
          return s3::put_request(std::move(*o));
        },
        [&](std::size_t i, s3::S3Client::Outcome&& outcome) -> std::expected<void, s3::S3Error> {
          progress_.tick();
          if (!outcome) return std::unexpected(std::move(outcome).error());
          // A response that arrived with a failing status becomes an S3 error naming this object's
          // key.
          if (!outcome->ok())
            return std::unexpected(s3::error_from_response(s3::Method::Put, bucket_.client().bucket(),
                                                           bucket_.location().key_of(paths[i]), *outcome));
          return {};
        });
    progress_.finish();
    // failure is checked before r, so an error from object_for is returned over the generic S3
    // message.
    if (failure) return std::unexpected(std::move(*failure));
    if (!r) return std::unexpected(tt::TreeError{"", r.error().message});
    return {};
  }

  tt::TreeSource& local_;
  s3::S3Source& bucket_;
  const PublishOptions& options_;
  Progress progress_;
  PublishReport report_;
  mf::Sha256 sha_;
  std::vector<std::uint8_t> manifest_bytes_;
  std::unordered_map<std::string, const tt::TreeNamespace*> catalogs_;
  std::unordered_map<std::string, LinkRow> links_;
  std::string boot_url_, boot_sha256_;
  std::uint64_t boot_size_ = 0;
  const tt::UrlTemplate* shard_template_ = nullptr;
};

}  // namespace

tt::TreeResult<PublishReport> publish_tree(tt::TreeSource& local, s3::S3Source& bucket, const PublishOptions& options) {
  return Publisher(local, bucket, options).run();
}

std::string render_publish_summary(const PublishReport& r) {
  std::string out;
  if (!r.old_unreadable.empty())
    out += fmt::format("note: the bucket's tree could not be read ({}); everything was sent\n", r.old_unreadable);
  out += fmt::format(
      "publish {} → {}: {} shards, {} links, {} catalogs, boot pack {}, manifest.json {}; {} bytes in {} requests{}\n",
      debug_str(r.from), r.to, r.shards, r.links, r.catalogs, r.boot ? "sent" : "unchanged",
      r.manifest ? "sent" : "unchanged", r.bytes, r.requests,
      r.retries == 0 ? std::string() : fmt::format(" ({} retried)", r.retries));
  if (r.fresh) out += "the bucket held no tree there: everything was new\n";
  return out;
}

}  // namespace kestrand::tree_cmd
