// kestrand-tree: reads a baked tree back. verify, diff, prune, ls and cat.
//
// Exit statuses: 0 done (verify: clean), 1 a failure (verify: problems found), 2 a usage
// error. Results go to standard output, errors to standard error as "Error: ...", and a
// progress line to standard error only when it is a terminal.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "options.hpp"
#include "tarnwick/common/io_error.hpp"
#include "tarnwick/tree/folder_source.hpp"
#include "tree/diff.hpp"
#include "tree/ls_cat.hpp"
#include "tree/progress.hpp"
#include "tree/prune.hpp"
#include "tree/verify.hpp"

namespace {

namespace tt = tarnwick::tree;
using namespace kestrand::tree_cmd;

constexpr const char* kAbout = "Read a baked tree back: check it, compare two bakes, clean up, list, print";

constexpr const char* kFooter = R"(Examples:
  kestrand-tree verify out/                     check every file a client relies on
  kestrand-tree diff old/ new/ --upload-list    what to copy onto a server holding old/
  kestrand-tree prune out/ --keep previous/     remove what neither bake refers to
  kestrand-tree ls out/ eor/portal              the rows of one namespace
  kestrand-tree cat out/ eor/portal 0x0E000002  one resource's bytes

Exit status: 0 done (verify: clean), 1 failure (verify: problems), 2 usage error.)";

constexpr const char* kVerifyFooter = R"(Checks manifest.json, every catalog (magic, version, CRC, trailer), every shard
(regular file, size, SHA-256 prefix; each distinct shard hashed once), every convention
link (points at its row's shard), and boot.rpk (size and SHA-256 from the manifest, opens,
its keys and each entry's bytes). Unreferenced shards, links for ids no catalog holds and
leftover temporary files are notes, not problems.

Examples:
  kestrand-tree verify out/
  kestrand-tree verify out/ --quick        kinds and sizes only, no hashing
  kestrand-tree verify out/ --json > report.json

Exit status: 0 clean, 1 problems found (or the tree cannot be read), 2 usage error.)";

constexpr const char* kDiffFooter = R"(Compares manifests and catalogs only; no shard is read. --upload-list prints the
relative paths to copy onto a server holding OLD to make it serve NEW, one per line, in a
safe order: new shards, new or changed links, catalogs, boot.rpk, manifest.json last.

Examples:
  kestrand-tree diff release-41/ release-42/
  kestrand-tree diff release-41/ release-42/ --upload-list > upload.txt
  rsync -a --files-from=upload.txt release-42/ server:/srv/game/)";

constexpr const char* kPruneFooter = R"(Removes shard files no catalog (or version 1 member) of DIR or of a --keep tree
refers to, convention links for ids DIR's catalogs no longer hold, and temporary files
an interrupted bake left behind. Never follows a link and removes nothing else. Do not
run it while a bake into DIR is running.

Examples:
  kestrand-tree prune /srv/game --dry-run
  kestrand-tree prune /srv/game --keep release-41/)";

constexpr const char* kLsFooter = R"(Without NAMESPACE: each namespace with its resource count and bytes. With it: one
line per resource: id, size, digest prefix.

Examples:
  kestrand-tree ls out/
  kestrand-tree ls out/ eor/cell)";

constexpr const char* kCatFooter = R"(Writes the resource's bytes to standard output after checking their size and digest
against the row. ID is hexadecimal, with or without 0x.

Examples:
  kestrand-tree cat out/ eor/portal 0x0E000002 > table.bin
  kestrand-tree cat out/ eor/cell A9B4FFFF | xxd | head)";

bool write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fail(std::string_view message) {
  write_fd(STDERR_FILENO, fmt::format("Error: {}\n", message));
  return 1;
}

int print(std::string_view text) {
  if (!write_fd(STDOUT_FILENO, text))
    return fail(fmt::format("cannot write to standard output: {}", tarnwick::common::os_error_text(errno)));
  return 0;
}

std::expected<std::unique_ptr<tt::FolderSource>, std::string> open_tree(const std::string& dir) {
  auto source = tt::FolderSource::open(dir);
  if (!source) return std::unexpected(fmt::format("open tree: {}", source.error().display()));
  return std::move(*source);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kAbout, "kestrand-tree"};
  app.set_version_flag("-V,--version", "kestrand-tree 0.1.0");
  app.footer(kFooter);
  app.require_subcommand(1);

  std::string dir, other, label, id_text;
  std::vector<std::string> keep;
  bool json = false, quick = false, upload_list = false, dry_run = false;

  auto* verify = app.add_subcommand("verify", "Check a tree the way a client relies on it");
  verify->add_option("DIR", dir, "The tree")->required();
  verify->add_flag("--json", json, "Print the whole report as JSON");
  verify->add_flag("--quick", quick, "Check kinds and sizes; hash nothing but the boot pack");
  verify->footer(kVerifyFooter);

  auto* diff = app.add_subcommand("diff", "What changed between two bakes, and what to upload");
  diff->add_option("OLD", dir, "The earlier bake")->required();
  diff->add_option("NEW", other, "The later bake")->required();
  auto* json_opt = diff->add_flag("--json", json, "Print the whole report as JSON");
  diff->add_flag("--upload-list", upload_list, "Print the paths to upload, one per line")->excludes(json_opt);
  diff->footer(kDiffFooter);

  auto* prune = app.add_subcommand("prune", "Remove shards, links and temporary files nothing refers to");
  prune->add_option("DIR", dir, "The tree to clean")->required();
  prune->add_flag("--dry-run", dry_run, "List what would be removed; remove nothing");
  prune->add_option("--keep", keep, "Another tree whose shards must stay (repeatable)")->type_name("OTHER");
  prune->footer(kPruneFooter);

  auto* ls = app.add_subcommand("ls", "List namespaces, or one namespace's resources");
  ls->add_option("DIR", dir, "The tree")->required();
  ls->add_option("NAMESPACE", label, "A namespace label, e.g. eor/portal");
  ls->footer(kLsFooter);

  auto* cat = app.add_subcommand("cat", "Print one resource's bytes, checked");
  cat->add_option("DIR", dir, "The tree")->required();
  cat->add_option("NAMESPACE", label, "A namespace label, e.g. eor/portal")->required();
  cat->add_option("ID", id_text, "File id in hexadecimal, e.g. 0x0E000002")
      ->required()
      ->check([](const std::string& text) {
        auto v = kestrand::parse_hex_u32(text);
        return v ? std::string() : v.error();
      });
  cat->footer(kCatFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    write_fd(STDOUT_FILENO, out.str());
    write_fd(STDERR_FILENO, err.str());
    return code == 0 ? 0 : 2;
  }

  if (verify->parsed()) {
    auto source = open_tree(dir);
    if (!source) return fail(source.error());
    const auto report = verify_tree(**source, {.quick = quick, .progress = Progress::stderr_is_terminal()});
    const int status = print(json ? render_verify_json(report) : render_verify_summary(report));
    return status != 0 ? status : (report.problems.empty() ? 0 : 1);
  }
  if (diff->parsed()) {
    auto old_source = open_tree(dir);
    if (!old_source) return fail(old_source.error());
    auto new_source = open_tree(other);
    if (!new_source) return fail(new_source.error());
    auto report = diff_trees(**old_source, **new_source);
    if (!report) return fail(report.error().display());
    return print(upload_list ? render_upload_list(*report)
                             : json ? render_diff_json(*report) : render_diff_summary(*report));
  }
  if (prune->parsed()) {
    auto report = prune_tree({.dir = dir, .keep = keep, .dry_run = dry_run});
    if (!report) return fail(report.error().display());
    return print(render_prune_summary(*report));
  }
  if (ls->parsed()) {
    auto source = open_tree(dir);
    if (!source) return fail(source.error());
    auto text = label.empty() ? list_namespaces(**source) : list_rows(**source, label);
    if (!text) return fail(text.error().display());
    return print(*text);
  }
  if (cat->parsed()) {
    auto source = open_tree(dir);
    if (!source) return fail(source.error());
    auto bytes = cat_resource(**source, label, kestrand::parse_hex_u32(id_text).value());
    if (!bytes) return fail(bytes.error().display());
    return print(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return 2;
}
