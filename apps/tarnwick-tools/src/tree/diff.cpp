/*
 * Compares two bakes by loading each tree's manifest and every namespace catalog, then fills a
 * DiffReport. new_shards finds the shard files NEW references and OLD does not; diff_trees then
 * merges each namespace's rows by file id to count added, removed, changed and unchanged resources
 * and to collect the links and catalogs NEW serves differently. Upload paths are appended in a
 * fixed order: shards, links, catalogs, the boot pack when it changed, and manifest.json last. The
 * three render functions only format a finished report, as a summary, a path list or JSON.
 */
#include "tree/diff.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
// Must be defined before the rapidjson headers so the writer accepts std::string, as
// w.String(r.old_tree) relies on.
#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "debug_text.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace tt = tarnwick::tree;
using Prefix = std::array<std::uint8_t, 16>;

// Both trees are loaded in full up front; find is a linear scan by label and returns null when the
// tree lacks that namespace.
struct Loaded {
  tt::Tree tree;
  std::vector<tt::TreeNamespace> namespaces;

  const tt::TreeNamespace* find(std::string_view label) const {
    for (const auto& ns : namespaces)
      if (ns.label == label) return &ns;
    return nullptr;
  }
};

tt::TreeResult<Loaded> load(tt::TreeSource& source) {
  auto tree = TRY(tt::Tree::open_manifest(source));
  auto namespaces = TRY(tree.load_all(source));
  return Loaded{std::move(tree), std::move(namespaces)};
}

// Only size and the 16-byte digest prefix are compared; the caller's merge has already matched the
// file ids.
bool same_row(const tt::CatalogEntry& a, const tt::CatalogEntry& b) {
  return a.size == b.size && a.digest_prefix == b.digest_prefix;
}

// Shards of NEW that OLD does not reference. With the same shard template on both sides a
// file's path follows from its digest prefix, so digests are compared; otherwise paths.
void new_shards(const Loaded& o, const Loaded& n, DiffReport& report) {
  struct Shard {
    Prefix prefix;
    std::uint64_t size;
    std::string path;
  };
  // Prefixes are compared only when both trees are version 2 with identical template text; in
  // every other case each row's path is built with shard_path and the paths are compared.
  const bool by_prefix = o.tree.v2() && n.tree.v2() &&
                         o.tree.shard_template().text() == n.tree.shard_template().text();
  std::vector<Prefix> old_prefixes;
  std::vector<std::string> old_paths;
  for (const auto& ns : o.namespaces)
    for (std::size_t r = 0; r < ns.rows.size(); ++r) {
      if (by_prefix) old_prefixes.push_back(ns.rows[r].digest_prefix);
      else old_paths.push_back(o.tree.shard_path(ns, r));
    }
  // Sorted so binary_search can test membership; only one of the two vectors is filled.
  std::sort(old_prefixes.begin(), old_prefixes.end());
  std::sort(old_paths.begin(), old_paths.end());

  std::vector<Shard> wanted;
  for (const auto& ns : n.namespaces)
    for (std::size_t r = 0; r < ns.rows.size(); ++r) {
      const auto& row = ns.rows[r];
      if (by_prefix) {
        // A prefix OLD holds in any namespace counts as present, since with one template the same
        // prefix names the same file.
        if (std::binary_search(old_prefixes.begin(), old_prefixes.end(), row.digest_prefix)) continue;
        wanted.push_back({row.digest_prefix, row.size, {}});
      } else {
        std::string path = n.tree.shard_path(ns, r);
        if (std::binary_search(old_paths.begin(), old_paths.end(), path)) continue;
        wanted.push_back({row.digest_prefix, row.size, std::move(path)});
      }
    }
  // Several rows, in one namespace or several, can share a prefix; sorting and unique keep one
  // entry per shard so its size is counted once, and only the survivors get their path expanded.
  if (by_prefix) {
    std::sort(wanted.begin(), wanted.end(), [](const Shard& a, const Shard& b) { return a.prefix < b.prefix; });
    wanted.erase(std::unique(wanted.begin(), wanted.end(),
                             [](const Shard& a, const Shard& b) { return a.prefix == b.prefix; }),
                 wanted.end());
    for (auto& s : wanted) s.path = n.tree.shard_template().expand(mf::hex_encode_16(s.prefix));
  } else {
    std::sort(wanted.begin(), wanted.end(), [](const Shard& a, const Shard& b) { return a.path < b.path; });
    wanted.erase(std::unique(wanted.begin(), wanted.end(),
                             [](const Shard& a, const Shard& b) { return a.path == b.path; }),
                 wanted.end());
  }
  // Whichever key removed duplicates, the final list is ordered by path so the upload list is
  // stable.
  std::sort(wanted.begin(), wanted.end(), [](const Shard& a, const Shard& b) { return a.path < b.path; });
  report.new_shards = wanted.size();
  for (auto& s : wanted) {
    report.new_shard_bytes += s.size;
    report.upload.push_back(std::move(s.path));
  }
}

}  // namespace

tt::TreeResult<DiffReport> diff_trees(tt::TreeSource& old_source, tt::TreeSource& new_source) {
  // A load failure on either side ends the diff with that error; OLD is loaded first, so its error
  // is the one returned when both fail.
  const Loaded o = TRY(load(old_source));
  const Loaded n = TRY(load(new_source));
  DiffReport report;
  report.old_tree = old_source.describe();
  report.new_tree = new_source.describe();
  report.old_version = o.tree.version();
  report.new_version = n.tree.version();
  report.old_source = o.tree.dat_source();
  report.new_source = n.tree.dat_source();
  // The boot pack counts as changed if its URL, SHA-256 or size differs between the two manifests.
  report.boot_changed = o.tree.boot_url() != n.tree.boot_url() || o.tree.boot_sha256() != n.tree.boot_sha256() ||
                        o.tree.boot_size() != n.tree.boot_size();

  // The union of both trees' labels, sorted and without duplicates, so a namespace on one side
  // only still gets a row in the report.
  std::vector<std::string> labels;
  for (const auto& ns : o.namespaces) labels.push_back(ns.label);
  for (const auto& ns : n.namespaces) labels.push_back(ns.label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());

  new_shards(o, n, report);

  std::vector<std::string> links, catalogs;
  for (const auto& label : labels) {
    NamespaceDiff d{label, 0, 0, 0, 0};
    const tt::TreeNamespace* a = o.find(label);
    const tt::TreeNamespace* b = n.find(label);
    // A namespace missing from one tree is treated as having no rows, so all of the other side's
    // ids count as added or removed.
    static const std::vector<tt::CatalogEntry> none;
    const auto& ra = a ? a->rows : none;
    const auto& rb = b ? b->rows : none;
    // Both lists ascend by id: one merge pass.
    std::size_t i = 0, j = 0;
    while (i < ra.size() || j < rb.size()) {
      // Worked case: OLD ids 1, 2, 4 and NEW ids 2, 3, 4 give removed 1 (id 1), added 1 (id 3),
      // and ids 2 and 4 compared with same_row.
      if (j == rb.size() || (i < ra.size() && ra[i].file_id < rb[j].file_id)) {
        ++d.removed;
        ++i;
      } else if (i == ra.size() || rb[j].file_id < ra[i].file_id) {
        ++d.added;
        // Every added id in a version 2 NEW needs its link uploaded.
        if (n.tree.v2()) links.push_back(tt::link_path(label, rb[j].file_id));
        ++j;
      } else {
        const bool same = same_row(ra[i], rb[j]);
        ++(same ? d.unchanged : d.changed);
        // A link is only there to upload when OLD had none (a version 1 tree) or it moved.
        if (n.tree.v2() && (!same || !o.tree.v2())) links.push_back(tt::link_path(label, rb[j].file_id));
        ++i;
        ++j;
      }
    }
    // A catalog is uploaded unless OLD is version 2, has the same catalog path, and its rows
    // compare equal one by one to NEW's.
    if (b != nullptr && n.tree.v2()) {
      const bool catalog_same = a != nullptr && o.tree.v2() && a->catalog_path == b->catalog_path &&
                                std::equal(ra.begin(), ra.end(), rb.begin(), rb.end());
      if (!catalog_same) catalogs.push_back(b->catalog_path);
    }
    report.namespaces.push_back(d);
  }
  // Links and catalogs are sorted separately and appended after the shard paths new_shards already
  // added, which keeps the order given in DiffReport::upload.
  std::sort(links.begin(), links.end());
  std::sort(catalogs.begin(), catalogs.end());
  for (auto& l : links) report.upload.push_back(std::move(l));
  for (auto& c : catalogs) report.upload.push_back(std::move(c));
  if (report.boot_changed) report.upload.push_back(n.tree.boot_url());
  report.upload.emplace_back(tt::MANIFEST_PATH);
  return report;
}

std::string render_diff_summary(const DiffReport& r) {
  // Tree names go through debug_str and the versions appear as "v1"/"v2" around an arrow.
  std::string out = fmt::format("diff {} → {}: manifest v{} → v{}\n", debug_str(r.old_tree), debug_str(r.new_tree),
                                r.old_version, r.new_version);
  for (const auto& d : r.namespaces)
    out += fmt::format("  {}: {} added, {} removed, {} changed, {} unchanged\n", d.label, d.added, d.removed,
                       d.changed, d.unchanged);
  out += fmt::format("new shards: {} ({} bytes)\n", r.new_shards, r.new_shard_bytes);
  out += fmt::format("boot pack: {}\n", r.boot_changed ? "changed" : "unchanged");
  out += fmt::format("DAT iterations: portal {} → {}, cell {} → {}, local {} → {}\n",
                     r.old_source.portal_dat_iteration, r.new_source.portal_dat_iteration,
                     r.old_source.cell_dat_iteration, r.new_source.cell_dat_iteration,
                     r.old_source.local_dat_iteration, r.new_source.local_dat_iteration);
  out += fmt::format("upload: {} paths (--upload-list prints them)\n", r.upload.size());
  return out;
}

// Each path is followed by a newline; a report from diff_trees always holds at least
// manifest.json.
std::string render_upload_list(const DiffReport& r) {
  std::string out;
  for (const auto& p : r.upload) {
    out += p;
    out += '\n';
  }
  return out;
}

// Builds one compact JSON object with keys in a fixed order; namespace entries keep the report's
// sorted label order and the upload array keeps the upload order.
std::string render_diff_json(const DiffReport& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto iterations = [&](const char* name, const mf::ManifestSource& s) {
    w.Key(name);
    w.StartObject();
    w.Key("portal_dat_iteration");
    w.Uint(s.portal_dat_iteration);
    w.Key("cell_dat_iteration");
    w.Uint(s.cell_dat_iteration);
    w.Key("local_dat_iteration");
    w.Uint(s.local_dat_iteration);
    w.EndObject();
  };
  w.StartObject();
  w.Key("old");
  w.String(r.old_tree);
  w.Key("new");
  w.String(r.new_tree);
  w.Key("old_manifest_version");
  w.Uint(r.old_version);
  w.Key("new_manifest_version");
  w.Uint(r.new_version);
  w.Key("namespaces");
  w.StartArray();
  for (const auto& d : r.namespaces) {
    w.StartObject();
    w.Key("namespace");
    w.String(d.label);
    w.Key("added");
    w.Uint64(d.added);
    w.Key("removed");
    w.Uint64(d.removed);
    w.Key("changed");
    w.Uint64(d.changed);
    w.Key("unchanged");
    w.Uint64(d.unchanged);
    w.EndObject();
  }
  w.EndArray();
  w.Key("new_shards");
  w.Uint64(r.new_shards);
  w.Key("new_shard_bytes");
  w.Uint64(r.new_shard_bytes);
  w.Key("boot_pack_changed");
  w.Bool(r.boot_changed);
  iterations("old_source", r.old_source);
  iterations("new_source", r.new_source);
  w.Key("upload");
  w.StartArray();
  for (const auto& p : r.upload) w.String(p);
  w.EndArray();
  w.EndObject();
  // GetSize bounds the copy, and a newline is appended so the output ends a line.
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace kestrand::tree_cmd
