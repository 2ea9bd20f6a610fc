/*
 * Checks a tree read through a TreeSource against its manifest and gathers problems and notes into
 * a VerifyReport. Verifier::run opens the manifest and loads every namespace catalog. It then
 * checks the distinct shard files (sizes only in quick mode, otherwise size and digest), the
 * per-resource links of version 2 trees, and the boot pack, each step appending Findings to
 * report_. When the source can list folders, unreferenced shards, stale links and leftover
 * temporary files are recorded as notes rather than problems. render_verify_summary and
 * render_verify_json turn the finished report into text or one JSON line.
 */
#include "tree/verify.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
// Must come before the rapidjson headers so Writer::String accepts the std::string paths and
// reasons passed below.
#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "debug_text.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/tree/archive_bytes.hpp"
#include "tarnwick/tree/tree.hpp"
#include "tree/progress.hpp"
#include "tree/temp_names.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace tt = tarnwick::tree;
using tt::EntryKind;
using tt::SourceErrorKind;
using Prefix = std::array<std::uint8_t, 16>;

// Phrases an entry kind as a reason; callers add ", not a regular file" or ", not a symbolic link"
// to every kind except missing.
std::string kind_reason(EntryKind kind) {
  switch (kind) {
    case EntryKind::missing: return "missing";
    case EntryKind::file: return "is a regular file";
    case EntryKind::link: return "is a symbolic link";
    case EntryKind::directory: return "is a folder";
    case EntryKind::other: return "is not a regular file";
  }
  return "is not a regular file";
}

// A read failure as a reason: "missing", "is a symbolic link, not a regular file", ...
std::string read_reason(const tt::SourceError& e, std::uint64_t expected) {
  switch (e.kind) {
    case SourceErrorKind::not_found: return "missing";
    case SourceErrorKind::not_regular: return fmt::format("{}, not a regular file", e.message);
    case SourceErrorKind::too_large: return fmt::format("{} (size {} expected)", e.message, expected);
    default: return e.message;
  }
}

// Compares only the first prefix.size() bytes of the digest, so the prefix must be no longer than
// the digest; with the 16-byte Prefix that is half of the 32-byte SHA-256.
bool prefix_matches(const mf::Sha256Digest& digest, std::span<const std::uint8_t> prefix) {
  return std::memcmp(digest.data(), prefix.data(), prefix.size()) == 0;
}

// One distinct shard file to check: where its expected digest and size come from.
struct ShardCheck {
  Prefix prefix{};              // version 2: the rows' digest prefix
  const mf::ShardEntry* member = nullptr;  // version 1: the manifest member
  std::uint64_t size = 0;
};

class Verifier {
 public:
  Verifier(tt::TreeSource& source, const VerifyOptions& options)
      : source_(source), options_(options), progress_(options.progress) {
    report_.tree = source.describe();
    report_.quick = options.quick;
  }

  VerifyReport run() {
    // When the manifest cannot be opened, the report keeps version 0 and this single problem;
    // render_verify_summary treats version 0 as an unreadable manifest.
    auto tree = tt::Tree::open_manifest(source_);
    if (!tree) {
      problem(tree.error().path, tree.error().message);
      return std::move(report_);
    }
    // tree_ points at this local tree, so it is valid only while run executes; every check below
    // runs inside this call.
    tree_ = &*tree;
    report_.version = tree->version();
    load_namespaces();
    check_shards();
    if (tree->v2()) check_links();
    check_boot_pack();
    // Leftovers need folder listings; report_.listed tells readers of the report whether this pass
    // ran at all.
    if (source_.traits().can_list) {
      report_.listed = true;
      look_for_leftovers();
      // Folder listings come in no particular order; sorted, two runs read alike.
      std::sort(report_.notes.begin(), report_.notes.end(),
                [](const Finding& a, const Finding& b) { return a.path < b.path; });
    }
    progress_.finish();
    return std::move(report_);
  }

 private:
  void problem(std::string path, std::string reason) {
    report_.problems.push_back({std::move(path), std::move(reason)});
  }
  void note(std::string path, std::string reason) {
    report_.notes.push_back({std::move(path), std::move(reason)});
  }

  // A namespace whose catalog fails to load adds a problem and is left out of namespaces_, so its
  // rows drop out of the version 2 shard list, the link checks and resources; report_.namespaces
  // still counts every label.
  void load_namespaces() {
    for (const auto& label : tree_->labels()) {
      auto ns = tree_->load_namespace(source_, label);
      if (!ns) {
        // A bad version 1 key fails every namespace alike; say it once.
        const Finding f{ns.error().path, ns.error().message};
        // Only a repeat of the immediately preceding problem is dropped, so identical failures
        // from consecutive labels collapse into one line.
        if (report_.problems.empty() || report_.problems.back().path != f.path ||
            report_.problems.back().reason != f.reason)
          problem(f.path, f.reason);
        continue;
      }
      report_.resources += ns->rows.size();
      namespaces_.push_back(std::move(*ns));
    }
    report_.namespaces = tree_->labels().size();
  }

  // Version 1 uses the member's URL as given; version 2 expands the manifest's shard template with
  // the 32-character hex of the 16-byte prefix.
  std::string shard_path(const ShardCheck& c) const {
    if (c.member != nullptr) return c.member->url;
    return tree_->shard_template().expand(mf::hex_encode_16(c.prefix));
  }

  // Builds one check per distinct file and counts them into the report, then either stats each one
  // (quick) or reads and hashes each one through the source's batch calls.
  void check_shards() {
    std::vector<ShardCheck> checks;
    if (const auto* m = tree_->v1()) {
      // Distinct by URL; members sharing a file with another digest or size are checked
      // on their own, as the file can match only one of them.
      for (const auto& [key, entry] : m->shards) checks.push_back({{}, &entry, entry.size});
      // Sorting by the full tuple puts exact duplicates side by side for unique: two keys naming
      // the same URL, SHA-256 and size become one check, while the same URL with another size
      // stays a second check.
      std::sort(checks.begin(), checks.end(), [](const ShardCheck& a, const ShardCheck& b) {
        return std::tie(a.member->url, a.member->sha256, a.size) <
               std::tie(b.member->url, b.member->sha256, b.size);
      });
      checks.erase(std::unique(checks.begin(), checks.end(),
                               [](const ShardCheck& a, const ShardCheck& b) {
                                 return a.member->url == b.member->url &&
                                        a.member->sha256 == b.member->sha256 && a.size == b.size;
                               }),
                   checks.end());
    } else {
      for (const auto& ns : namespaces_)
        for (const auto& row : ns.rows) checks.push_back({row.digest_prefix, nullptr, row.size});
      // Version 2 rows are keyed by digest prefix and size, so rows sharing content collapse into
      // one check even across namespaces; the same prefix with two different sizes yields two
      // checks of the same path.
      std::sort(checks.begin(), checks.end(), [](const ShardCheck& a, const ShardCheck& b) {
        return std::tie(a.prefix, a.size) < std::tie(b.prefix, b.size);
      });
      checks.erase(std::unique(checks.begin(), checks.end(),
                               [](const ShardCheck& a, const ShardCheck& b) {
                                 return a.prefix == b.prefix && a.size == b.size;
                               }),
                   checks.end());
    }
    // Counted after deduplication; shard_bytes adds each check's size, so a path checked twice is
    // counted twice.
    report_.shards = checks.size();
    for (const auto& c : checks) report_.shard_bytes += c.size;

    progress_.start(options_.quick ? "verify: shard sizes" : "verify: shards", checks.size());
    if (options_.quick) {
      // Quick mode never reads content: a missing entry, a non-file or a size mismatch is a
      // problem, and nothing is hashed.
      source_.stat_many(
          checks.size(), [&](std::size_t i) { return shard_path(checks[i]); },
          [&](std::size_t i, tt::SourceResult<tt::EntryStat> st) {
            progress_.tick();
            const auto& c = checks[i];
            if (!st) return problem(shard_path(c), st.error().message);
            if (st->kind != EntryKind::file)
              return problem(shard_path(c), st->kind == EntryKind::missing
                                                ? "missing"
                                                : kind_reason(st->kind) + ", not a regular file");
            if (st->size != c.size)
              problem(shard_path(c), fmt::format("size {}, expected {}", st->size, c.size));
          });
    } else {
      source_.read_many(
          checks.size(),
          [&](std::size_t i) { return tt::ReadRequest{shard_path(checks[i]), checks[i].size}; },
          [&](std::size_t i, tt::SourceResult<std::span<const std::uint8_t>> bytes) {
            progress_.tick();
            check_content(shard_path(checks[i]), checks[i], bytes);
          });
    }
    progress_.finish();
  }

  // Size and digest of bytes read for a shard (or a link a source showed as a file).
  void check_content(const std::string& path, const ShardCheck& c,
                     const tt::SourceResult<std::span<const std::uint8_t>>& bytes) {
    // Returns at the first mismatch, so a wrong size is reported without hashing; version 1
    // compares the lowercase hex of the whole SHA-256 with the member's string, version 2 compares
    // only the leading prefix bytes.
    if (!bytes) return problem(path, read_reason(bytes.error(), c.size));
    if (bytes->size() != c.size)
      return problem(path, fmt::format("size {}, expected {}", bytes->size(), c.size));
    const auto digest = sha_.digest(*bytes);
    if (c.member != nullptr) {
      if (mf::hex_lower(digest) != c.member->sha256)
        problem(path, "content does not match its SHA-256");
    } else if (!prefix_matches(digest, c.prefix)) {
      problem(path, "content does not match its digest");
    }
  }

  // Expects one link per row of every loaded namespace, at the path built from its label and file
  // id, pointing at a target derived from the row's digest prefix.
  void check_links() {
    struct LinkRef {
      std::uint32_t ns;
      std::uint32_t row;
    };
    std::vector<LinkRef> links;
    for (std::size_t n = 0; n < namespaces_.size(); ++n)
      for (std::size_t r = 0; r < namespaces_[n].rows.size(); ++r)
        links.push_back({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(r)});
    report_.links = links.size();
    auto path_of = [&](const LinkRef& l) {
      return tt::link_path(namespaces_[l.ns].label, namespaces_[l.ns].rows[l.row].file_id);
    };
    // A source that reports links must show a link here; a source that does not may show a regular
    // file instead, which is accepted when its size matches and, outside quick mode, its bytes
    // hash to the row's prefix.
    const bool sees_links = source_.traits().sees_links;
    std::vector<LinkRef> to_read;  // links a source shows as files: their bytes are checked

    progress_.start("verify: links", links.size());
    source_.stat_many(
        links.size(), [&](std::size_t i) { return path_of(links[i]); },
        [&](std::size_t i, tt::SourceResult<tt::EntryStat> st) {
          progress_.tick();
          const auto& row = namespaces_[links[i].ns].rows[links[i].row];
          if (!st) return problem(path_of(links[i]), st.error().message);
          switch (st->kind) {
            case EntryKind::link: {
              const std::string want = tt::link_target(row.digest_prefix);
              if (st->link_target != want)
                problem(path_of(links[i]),
                        fmt::format("points at {}, not at {}", debug_str(st->link_target), debug_str(want)));
              return;
            }
            case EntryKind::file:
              if (sees_links) return problem(path_of(links[i]), "is a regular file, not a symbolic link");
              if (st->size != row.size)
                return problem(path_of(links[i]), fmt::format("size {}, expected {}", st->size, row.size));
              // Queued for the second batch below, which reads and hashes these files once every
              // stat has returned.
              if (!options_.quick) to_read.push_back(links[i]);
              return;
            case EntryKind::missing: return problem(path_of(links[i]), "missing");
            default: return problem(path_of(links[i]), kind_reason(st->kind) + ", not a symbolic link");
          }
        });
    progress_.finish();

    if (to_read.empty()) return;
    progress_.start("verify: link contents", to_read.size());
    source_.read_many(
        to_read.size(),
        [&](std::size_t i) {
          return tt::ReadRequest{path_of(to_read[i]), namespaces_[to_read[i].ns].rows[to_read[i].row].size};
        },
        [&](std::size_t i, tt::SourceResult<std::span<const std::uint8_t>> bytes) {
          progress_.tick();
          const auto& row = namespaces_[to_read[i].ns].rows[to_read[i].row];
          check_content(path_of(to_read[i]), ShardCheck{row.digest_prefix, nullptr, row.size}, bytes);
        });
    progress_.finish();
  }

  const tt::TreeNamespace* namespace_of(std::string_view label) const {
    for (const auto& ns : namespaces_)
      if (ns.label == label) return &ns;
    return nullptr;
  }

  // Reads the boot pack whole and checks its size and SHA-256 against the manifest, then opens it
  // as an archive and matches each entry's bytes to its catalog row.
  void check_boot_pack() {
    const std::string& path = tree_->boot_url();
    auto bytes = source_.read(tt::ReadRequest{path, tree_->boot_size()});
    if (!bytes) return problem(path, read_reason(bytes.error(), tree_->boot_size()));
    if (bytes->size() != tree_->boot_size())
      return problem(path, fmt::format("size {}, expected {} (boot_pack.size)", bytes->size(), tree_->boot_size()));
    // A hash mismatch does not return, so the entries are still opened and checked.
    if (mf::sha256_hex(*bytes) != tree_->boot_sha256())
      problem(path, "content does not match boot_pack.sha256");

    auto reader = tt::open_archive_bytes(*bytes);
    if (!reader) return problem(path, fmt::format("does not open as an archive: {}", reader.error()));
    const std::uint32_t count = reader->header().entry_count;
    report_.boot_entries = count;

    std::set<std::string> keys;
    // An entry or namespace-id error ends the walk with one problem; a data read error skips only
    // that entry, whose key has already been recorded.
    for (std::uint32_t i = 0; i < count; ++i) {
      auto entry = reader->read_entry_at(i);
      if (!entry) return problem(path, fmt::format("entry {}: {}", i, entry.error().display()));
      auto ns = entry->namespace_id();
      if (!ns) return problem(path, fmt::format("entry {}: {}", i, ns.error().display()));
      const std::string label(ns->as_str());
      const std::string key = mf::format_shard_key(label, entry->file_id);
      keys.insert(key);
      auto data = reader->read_entry_data(*entry);
      if (!data) {
        problem(path, fmt::format("{}: {}", key, data.error().display()));
        continue;
      }
      const auto digest = sha_.digest(*data);
      const tt::TreeNamespace* tns = namespace_of(label);
      const tt::CatalogEntry* row = tns != nullptr ? tns->find(entry->file_id) : nullptr;
      if (row == nullptr) {
        if (tree_->v2()) problem(path, fmt::format("holds {}, which no catalog lists", key));
        continue;  // version 1: the covers comparison below names it
      }
      // Size and digest prefix must both match; an entry of the right size whose hash starts
      // differently from the row's prefix is still reported.
      if (data->size() != row->size || !prefix_matches(digest, row->digest_prefix))
        problem(path, fmt::format("{} does not hold the bytes its row describes", key));
    }

    // Version 1 only: the keys found and the covers list are compared both ways, so an extra entry
    // and an absent one are each reported.
    if (const auto* m = tree_->v1()) {
      const std::set<std::string> covers(m->boot_pack.covers.begin(), m->boot_pack.covers.end());
      for (const auto& k : keys)
        if (!covers.contains(k)) problem(path, fmt::format("holds {}, which covers does not list", k));
      for (const auto& k : covers)
        if (!keys.contains(k)) problem(path, fmt::format("does not hold {}, which covers lists", k));
    }
  }

  // Unreferenced shards, stale links and temporary files, from folder listings.
  void look_for_leftovers() {
    std::vector<Prefix> referenced;             // version 2
    std::vector<std::string_view> referenced_urls;  // version 1
    std::unordered_map<std::string, const tt::TreeNamespace*> by_slug;
    // Both reference lists are sorted so that each listed file costs one binary search; by_slug
    // maps a version 2 namespace's folder slug back to its loaded catalog.
    if (const auto* m = tree_->v1()) {
      for (const auto& [_, e] : m->shards) referenced_urls.push_back(e.url);
      std::sort(referenced_urls.begin(), referenced_urls.end());
    } else {
      for (const auto& ns : namespaces_) {
        by_slug.emplace(mf::namespace_slug(ns.label), &ns);
        for (const auto& r : ns.rows) referenced.push_back(r.digest_prefix);
      }
      std::sort(referenced.begin(), referenced.end());
    }
    // Unreferenced version 2 shards are recognised only under the standard template; with any
    // other template, parse_shard_name is not tried and no such note is made.
    const bool standard = tree_->v1() || tree_->shard_template().text() == tt::STANDARD_SHARD_TEMPLATE;

    // Visits every entry, because the callback always returns true; a folder that does not exist
    // is passed over silently, while any other listing error becomes a note, not a problem.
    auto list = [&](const std::string& dir, const auto& visit) {
      auto r = source_.list(dir, [&](const tt::DirEntry& e) {
        visit(e);
        return true;
      });
      if (!r && r.error().kind != SourceErrorKind::not_found)
        note(dir, fmt::format("could not be listed: {}", r.error().message));
    };
    auto child = [](const std::string& dir, const std::string& name) {
      return dir.empty() ? name : dir + "/" + name;
    };
    auto temporary = [&](const std::string& dir, const tt::DirEntry& e) {
      if (e.kind == EntryKind::file && is_temporary_name(e.name)) {
        note(child(dir, e.name), "leftover temporary file");
        return true;
      }
      return false;
    };

    // The root and, in version 2, the manifest folder are scanned only for temporary files.
    list("", [&](const tt::DirEntry& e) { temporary("", e); });
    if (tree_->v2()) list("manifest", [&](const tt::DirEntry& e) { temporary("manifest", e); });
    list("shards", [&](const tt::DirEntry& top) {
      const std::string top_path = child("shards", top.name);
      // A non-folder directly under shards is either a temporary file, a version 1 shard to look
      // up, or otherwise passed over.
      if (top.kind != EntryKind::directory) {
        if (temporary("shards", top)) return;
        if (tree_->v1() && top.kind == EntryKind::file &&
            !std::binary_search(referenced_urls.begin(), referenced_urls.end(), top_path))
          note(top_path, "unreferenced shard");
        return;
      }
      // Looked up once per folder; a folder name that matches no namespace slug makes every link
      // id in it a stale link.
      const auto slug = by_slug.find(top.name);
      list(top_path, [&](const tt::DirEntry& e) {
        if (temporary(top_path, e)) return;
        const std::string path = child(top_path, e.name);
        // Only links whose names parse as ids are judged as links; other links, and folders, fall
        // through to the file test and are skipped.
        const auto id = e.kind == EntryKind::link ? tt::parse_link_name(e.name) : std::nullopt;
        if (id) {
          if (slug == by_slug.end() || slug->second->find(*id) == nullptr)
            note(path, "link for an id no catalog holds");
          return;
        }
        if (e.kind != EntryKind::file) return;
        if (tree_->v1()) {
          if (!std::binary_search(referenced_urls.begin(), referenced_urls.end(), path))
            note(path, "unreferenced shard");
          return;
        }
        // The folder and file names together must parse back to a prefix; a file that parses but
        // matches no row is noted as unreferenced.
        const auto p = standard ? tt::parse_shard_name(top.name, e.name) : std::nullopt;
        if (p && !std::binary_search(referenced.begin(), referenced.end(), *p))
          note(path, "unreferenced shard");
      });
    });
  }

 private:
  tt::TreeSource& source_;
  VerifyOptions options_;
  Progress progress_;
  VerifyReport report_;
  // Set by run to its local Tree; not usable outside that call.
  const tt::Tree* tree_ = nullptr;
  std::vector<tt::TreeNamespace> namespaces_;
  // One hasher, reused for the shard, link and boot-entry digests.
  mf::Sha256 sha_;
};

}  // namespace

VerifyReport verify_tree(tarnwick::tree::TreeSource& source, const VerifyOptions& options) {
  return Verifier(source, options).run();
}

// Version 0 means the manifest was not read, so only that is stated; "clean" depends on problems
// alone, so zero problems and two notes print "verify: clean (2 notes)".
std::string render_verify_summary(const VerifyReport& r) {
  std::string out;
  if (r.version == 0) {
    out += fmt::format("verify {}: manifest.json could not be read\n", debug_str(r.tree));
  } else {
    out += fmt::format("verify {}: manifest v{}, {} namespaces, {} resources, {} shards ({} bytes{}), {} links, "
                       "boot pack of {} entries\n",
                       debug_str(r.tree), r.version, r.namespaces, r.resources, r.shards, r.shard_bytes,
                       r.quick ? ", sizes only" : ", hashed", r.links, r.boot_entries);
  }
  if (!r.problems.empty()) {
    out += fmt::format("problems: {}\n", r.problems.size());
    out += render_findings(r.problems);
  }
  if (!r.notes.empty()) {
    out += fmt::format("notes: {}\n", r.notes.size());
    out += render_findings(r.notes);
  }
  if (r.problems.empty())
    out += fmt::format("verify: clean{}\n", r.notes.empty() ? "" : fmt::format(" ({} notes)", r.notes.size()));
  else
    out += fmt::format("verify: {} problems, {} notes\n", r.problems.size(), r.notes.size());
  return out;
}

// Writes one compact JSON object with fixed keys, then a newline; "clean" is true exactly when
// problems is empty, whatever the notes.
std::string render_verify_json(const VerifyReport& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto findings = [&](const char* name, const std::vector<Finding>& list) {
    w.Key(name);
    w.StartArray();
    for (const auto& f : list) {
      w.StartObject();
      w.Key("path");
      w.String(f.path);
      w.Key("reason");
      w.String(f.reason);
      w.EndObject();
    }
    w.EndArray();
  };
  w.StartObject();
  w.Key("tree");
  w.String(r.tree);
  w.Key("clean");
  w.Bool(r.problems.empty());
  w.Key("quick");
  w.Bool(r.quick);
  w.Key("manifest_version");
  w.Uint(r.version);
  w.Key("namespaces");
  w.Uint64(r.namespaces);
  w.Key("resources");
  w.Uint64(r.resources);
  w.Key("shards");
  w.Uint64(r.shards);
  w.Key("shard_bytes");
  w.Uint64(r.shard_bytes);
  w.Key("links");
  w.Uint64(r.links);
  w.Key("boot_entries");
  w.Uint64(r.boot_entries);
  w.Key("listed");
  w.Bool(r.listed);
  findings("problems", r.problems);
  findings("notes", r.notes);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace kestrand::tree_cmd
