/*
 * Copies a tree from a TreeSource into a local folder so that the folder's manifest.json appears
 * only once everything it names is in place. Puller::run reads the manifest and catalogs through
 * KeepingSource, which remembers the bytes of each read. It then opens the folder, removes a local
 * manifest that differs, fetches shards that are missing or the wrong size, rebuilds convention
 * links for version 2, fetches the boot pack, and writes the kept catalogs and finally the kept
 * manifest. Each fetched shard is checked for size and digest before it is written. Every failure
 * ends the run through fail, which closes the progress display and carries per-file findings.
 */
#include "tree/pull.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/tree/tree.hpp"
#include "tree/mirror_dir.hpp"
#include "tree/progress.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace tt = tarnwick::tree;

// Passes every call through to the source and keeps the bytes of each single read: the
// tree library reads manifest.json and the catalogs that way, and pull writes exactly the
// bytes that were parsed and checked rather than fetching them a second time (the server
// may have been re-baked in between).
class KeepingSource final : public tt::TreeSource {
 public:
  explicit KeepingSource(tt::TreeSource& inner) : inner_(inner) {}
  std::string describe() const override { return inner_.describe(); }
  tt::SourceTraits traits() const override { return inner_.traits(); }
  tt::SourceResult<std::vector<std::uint8_t>> read(const tt::ReadRequest& request) override {
    auto bytes = inner_.read(request);
    // A later read of the same path replaces the earlier bytes; a failed read keeps nothing.
    if (bytes) kept_[request.path] = *bytes;
    return bytes;
  }
  tt::SourceResult<tt::EntryStat> stat(std::string_view path) override { return inner_.stat(path); }
  const std::vector<std::uint8_t>* kept(const std::string& path) const {
    auto it = kept_.find(path);
    return it == kept_.end() ? nullptr : &it->second;
  }

 private:
  tt::TreeSource& inner_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> kept_;
};

// One distinct shard file: where it goes and what it must hold.
struct Shard {
  std::string path;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> prefix{};    // version 2
  // Points into the version 1 manifest's shard entries, so it is only valid while that tree lives.
  const std::string* sha256 = nullptr;      // version 1: the member's full digest, hex
};

std::string read_reason(const tt::SourceError& e) {
  return e.kind == tt::SourceErrorKind::not_found ? fmt::format("missing on the source ({})", e.message)
                                                  : e.message;
}

class Puller {
 public:
  // Documents are read through keeping_; shards and the boot pack go straight to source_, so their
  // bytes are not retained.
  Puller(tt::TreeSource& source, const PullOptions& options)
      : source_(source), keeping_(source), options_(options), progress_(options.progress) {
    report_.source = source.describe();
    report_.dir = options.dir;
  }

  std::expected<PullReport, PullError> run() {
    // 1. The documents, checked, before anything in the folder changes.
    auto tree = tt::Tree::open_manifest(keeping_);
    if (!tree) return fail(fmt::format("read the source's manifest: {}", tree.error().display()));
    auto namespaces = tree->load_all(keeping_);
    if (!namespaces) return fail(fmt::format("read the source's catalogs: {}", namespaces.error().display()));
    const std::vector<std::uint8_t>* manifest = keeping_.kept(std::string(tt::MANIFEST_PATH));
    if (manifest == nullptr) return fail("read the source's manifest: not kept");
    // tree_ and mirror_ point at locals of run, so the helpers that use them are valid only while
    // run is executing.
    tree_ = &*tree;
    report_.version = tree->version();
    report_.namespaces = namespaces->size();
    for (const auto& ns : *namespaces) report_.resources += ns.rows.size();

    auto mirror = MirrorDir::open(options_.dir);
    if (!mirror) return fail(fmt::format("open {}: {}", debug_str(options_.dir), mirror.error().io.display()));
    mirror_ = &*mirror;

    // 2. The folder stops being a finished tree until the new manifest is in place.
    const std::string manifest_path(tt::MANIFEST_PATH);
    const auto local_manifest = mirror_->read_regular_file(manifest_path, tt::MANIFEST_MAX_BYTES);
    // A local manifest that is missing or cannot be read counts as different.
    const bool manifest_same = local_manifest && *local_manifest == *manifest;
    if (!manifest_same) {
      // Removing it before any other change means an interrupted pull leaves no manifest that
      // names half-written files.
      if (auto r = mirror_->remove_file(manifest_path); !r) return fail(fmt::format("remove {}", r.error().display()));
    }

    // 3. Shards.
    if (auto r = pull_shards(*namespaces); !r) return std::unexpected(std::move(r).error());

    // 4. Links, made here from the catalogs: a web server shows them as plain files.
    if (tree->v2()) {
      progress_.start("pull: links", report_.resources);
      for (const auto& ns : *namespaces) {
        for (const auto& row : ns.rows) {
          progress_.tick();
          // Every row gets make_link, even one whose link is already there, so links counts rows,
          // not changes.
          auto r = mirror_->make_link(tt::link_path(ns.label, row.file_id), tt::link_target(row.digest_prefix));
          if (!r) return fail(fmt::format("make link {}", r.error().display()));
          ++report_.links;
        }
      }
      progress_.finish();
    }

    // 5. The boot pack.
    if (auto r = pull_boot_pack(); !r) return std::unexpected(std::move(r).error());

    // 6. Catalogs, exactly as read and checked.
    for (const auto& ns : *namespaces) {
      if (ns.catalog_path.empty()) continue;
      const auto* bytes = keeping_.kept(ns.catalog_path);
      if (bytes == nullptr) return fail(fmt::format("catalog {} was not read", debug_str(ns.catalog_path)));
      const auto local = mirror_->read_regular_file(ns.catalog_path, tt::CATALOG_MAX_BYTES);
      // An identical local catalog is neither rewritten nor counted.
      if (local && *local == *bytes) continue;
      if (auto r = mirror_->write_file(ns.catalog_path, *bytes); !r)
        return fail(fmt::format("write {}", r.error().display()));
      ++report_.catalogs_written;
    }

    // 7. The manifest, last.
    if (!manifest_same) {
      if (auto r = mirror_->write_file(manifest_path, *manifest); !r)
        return fail(fmt::format("write {}", r.error().display()));
      report_.manifest_written = true;
    }
    return std::move(report_);
  }

 private:
  // Closes any open progress step so an error message is not printed over the progress display.
  std::unexpected<PullError> fail(std::string message, std::vector<Finding> files = {}) {
    progress_.finish();
    return std::unexpected(PullError{std::move(message), std::move(files)});
  }

  // For version 1, entries come from the manifest's shard map and are deduplicated on path, digest
  // and size together; two entries with the same path but different digests both remain.
  std::vector<Shard> distinct_shards(const std::vector<tt::TreeNamespace>& namespaces) const {
    std::vector<Shard> shards;
    if (const auto* m = tree_->v1()) {
      for (const auto& [key, entry] : m->shards) shards.push_back({entry.url, entry.size, {}, &entry.sha256});
      std::sort(shards.begin(), shards.end(), [](const Shard& a, const Shard& b) {
        return std::tie(a.path, *a.sha256, a.size) < std::tie(b.path, *b.sha256, b.size);
      });
      shards.erase(std::unique(shards.begin(), shards.end(),
                               [](const Shard& a, const Shard& b) {
                                 return a.path == b.path && *a.sha256 == *b.sha256 && a.size == b.size;
                               }),
                   shards.end());
      return shards;
    }
    // For version 2, shards are keyed by prefix and size, so one prefix listed with two sizes
    // yields two entries with the same path.
    std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint64_t>> keys;
    for (const auto& ns : namespaces)
      for (const auto& row : ns.rows) keys.emplace_back(row.digest_prefix, row.size);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    shards.reserve(keys.size());
    for (const auto& [prefix, size] : keys)
      shards.push_back({tree_->shard_template().expand(mf::hex_encode_16(prefix)), size, prefix, nullptr});
    return shards;
  }

  // A local regular file of the expected size counts as present without its content being read;
  // every other shard is fetched with its size as the read limit.
  std::expected<void, PullError> pull_shards(const std::vector<tt::TreeNamespace>& namespaces) {
    const auto shards = distinct_shards(namespaces);
    report_.shards = shards.size();
    std::vector<const Shard*> wanted;
    progress_.start("pull: looking for shards already here", shards.size());
    for (const auto& s : shards) {
      progress_.tick();
      if (mirror_->regular_file_size(s.path) == s.size)
        ++report_.present;
      else
        wanted.push_back(&s);
    }
    progress_.finish();

    std::vector<Finding> failures;
    mf::Sha256 sha;
    progress_.start("pull: shards", wanted.size());
    source_.read_many(
        wanted.size(), [&](std::size_t i) { return tt::ReadRequest{wanted[i]->path, wanted[i]->size}; },
        [&](std::size_t i, tt::SourceResult<std::span<const std::uint8_t>> bytes) {
          progress_.tick();
          const Shard& s = *wanted[i];
          if (!bytes) return failures.push_back({s.path, read_reason(bytes.error())});
          if (bytes->size() != s.size)
            return failures.push_back({s.path, fmt::format("size {}, expected {}", bytes->size(), s.size)});
          const auto digest = sha.digest(*bytes);
          const bool ok = s.sha256 != nullptr ? mf::hex_lower(digest) == *s.sha256
                                              : std::memcmp(digest.data(), s.prefix.data(), 16) == 0;
          if (!ok) return failures.push_back({s.path, "content does not match its digest"});
          if (auto w = mirror_->write_file(s.path, *bytes); !w)
            return failures.push_back({s.path, fmt::format("write: {}", w.error().io.display())});
          ++report_.fetched;
          report_.fetched_bytes += s.size;
        });
    progress_.finish();
    // On any failure the run returns before links, catalogs and the manifest. A manifest that
    // differed has already been removed, so the folder is not left looking like a finished tree.
    if (failures.empty()) return {};
    const std::size_t n = failures.size();
    return fail(fmt::format("pull {} into {} stopped: {} of {} shards could not be fetched; no manifest.json written",
                            debug_str(report_.source), debug_str(report_.dir), n, wanted.size()),
                std::move(failures));
  }

  std::expected<void, PullError> pull_boot_pack() {
    const std::string& path = tree_->boot_url();
    const std::uint64_t size = tree_->boot_size();
    const auto local = mirror_->read_regular_file(path, size);
    // The local boot pack is reused only when both its size and its SHA-256 match the manifest.
    if (local && local->size() == size && mf::sha256_hex(*local) == tree_->boot_sha256()) return {};
    auto bytes = source_.read(tt::ReadRequest{path, size});
    if (!bytes) return fail("fetch the boot pack", {{path, read_reason(bytes.error())}});
    if (bytes->size() != size)
      return fail("fetch the boot pack", {{path, fmt::format("size {}, expected {} (boot_pack.size)", bytes->size(), size)}});
    if (mf::sha256_hex(*bytes) != tree_->boot_sha256())
      return fail("fetch the boot pack", {{path, "content does not match boot_pack.sha256"}});
    if (auto w = mirror_->write_file(path, *bytes); !w) return fail(fmt::format("write {}", w.error().display()));
    report_.boot_fetched = true;
    return {};
  }

  tt::TreeSource& source_;
  KeepingSource keeping_;
  PullOptions options_;
  Progress progress_;
  PullReport report_;
  const tt::Tree* tree_ = nullptr;
  MirrorDir* mirror_ = nullptr;
};

}  // namespace

std::string PullError::display() const {
  if (files.empty()) return message;
  return message + "\n" + render_findings(files);
}

std::expected<PullReport, PullError> pull_tree(tarnwick::tree::TreeSource& source, const PullOptions& options) {
  return Puller(source, options).run();
}

// The links and catalogs lines appear only for manifest version 2 or later.
std::string render_pull_summary(const PullReport& r) {
  std::string out = fmt::format("pull {} -> {}: manifest v{}, {} namespaces, {} resources\n", debug_str(r.source),
                                debug_str(r.dir), r.version, r.namespaces, r.resources);
  out += fmt::format("  shards    {} fetched ({} bytes), {} already here, {} in all\n", r.fetched,
                     r.fetched_bytes, r.present, r.shards);
  if (r.version >= 2) out += fmt::format("  links     {}\n", r.links);
  out += fmt::format("  boot.rpk  {}\n", r.boot_fetched ? "fetched" : "unchanged");
  if (r.version >= 2) out += fmt::format("  catalogs  {} written\n", r.catalogs_written);
  out += fmt::format("pull: done, manifest.json {}\n", r.manifest_written ? "written" : "unchanged");
  return out;
}

}  // namespace kestrand::tree_cmd
