// kestrand-tree: reads a baked tree back. verify, diff, prune, ls and cat; publish to S3.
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
#include "run_main.hpp"
#include "tarnwick/common/io.hpp"
#include "tarnwick/http/http_source.hpp"
#include "tarnwick/s3/s3_source.hpp"
#include "tarnwick/tree/folder_source.hpp"
#include "tree/diff.hpp"
#include "tree/ls_cat.hpp"
#include "tree/progress.hpp"
#include "tree/prune.hpp"
#include "tree/prune_s3.hpp"
#include "tree/publish.hpp"
#include "tree/pull.hpp"
#include "tree/verify.hpp"

namespace {

namespace tt = tarnwick::tree;
using namespace kestrand::tree_cmd;

// The top-level help text: CLI11 shows this line above the options, and kFooter after them.
constexpr const char* kAbout = "Read a baked tree back: check it, compare two bakes, clean up, list, print";

// Footer of the top-level help. Its exit-status line matches what run returns: 0 on success, 1
// from fail or from verify problems, and 2 for parse errors or when no branch runs.
constexpr const char* kFooter = R"(Examples:
  kestrand-tree verify out/                     check every file a client relies on
  kestrand-tree diff old/ new/ --upload-list    what to copy onto a server holding old/
  kestrand-tree prune out/ --keep previous/     remove what neither bake refers to
  kestrand-tree ls out/ eor/portal              the rows of one namespace
  kestrand-tree cat out/ eor/portal 0x0E000002  one resource's bytes
  kestrand-tree verify https://cdn.example.com/game/   what a server actually serves
  kestrand-tree pull http://origin:8080/ mirror/       mirror a served tree, incrementally
  kestrand-tree publish out/ s3://game-assets/live   upload what the bucket lacks, manifest last

DIR may be an http:// or https:// URL for verify, diff, ls and cat, or s3://BUCKET[/PREFIX]
for those and prune. S3 settings come from AWS_ENDPOINT_URL, AWS_REGION (or
AWS_DEFAULT_REGION), AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN;
--endpoint and --region override the first two.

Exit status: 0 done (verify: clean), 1 failure (verify: problems), 2 usage error.)";

// Footer of verify's help. --quick becomes the quick field passed to verify_tree, and status 1 for
// problems comes from run testing report.problems.
constexpr const char* kVerifyFooter = R"(Checks manifest.json, every catalog (magic, version, CRC, trailer), every shard
(regular file, size, SHA-256 prefix; each distinct shard hashed once), every convention
link (points at its row's shard), and boot.rpk (size and SHA-256 from the manifest, opens,
its keys and each entry's bytes). Unreferenced shards, links for ids no catalog holds and
leftover temporary files are notes, not problems.

Examples:
  kestrand-tree verify out/
  kestrand-tree verify out/ --quick        kinds, sizes and links only; nothing hashed
  kestrand-tree verify out/ --json > report.json

Exit status: 0 clean, 1 problems found (or the tree cannot be read), 2 usage error.)";

// Footer of diff's help. It describes the order of the path list that run prints through
// render_upload_list when --upload-list is given.
constexpr const char* kDiffFooter = R"(Compares manifests and catalogs only; no shard is read. --upload-list prints the
relative paths to copy onto a server holding OLD to make it serve NEW, one per line, in a
safe order: new shards, new or changed links, catalogs, boot.rpk, manifest.json last.

Examples:
  kestrand-tree diff release-41/ release-42/
  kestrand-tree diff release-41/ release-42/ --upload-list > upload.txt
  rsync -a -I --files-from=upload.txt release-42/ server:/srv/game/

Every listed path is meant to be copied: -I stops rsync from skipping a file of the same
size and time, which two bakes a second apart can produce.)";

constexpr const char* kPruneFooter = R"(Removes shard files no catalog (or version 1 member) of DIR or of a --keep tree
refers to, convention links for ids DIR's catalogs no longer hold, and temporary files
an interrupted bake left behind. Never follows a link and removes nothing else. Do not
run it while a bake into DIR is running.

In a bucket (s3://...) the same rules delete shard and link objects, up to 1000 keys a
request; do not run it while a publish to the same place runs.

Examples:
  kestrand-tree prune /srv/game --dry-run
  kestrand-tree prune /srv/game --keep release-41/
  kestrand-tree prune s3://game-assets/live --keep release-41/ --dry-run)";

constexpr const char* kPublishFooter = R"(Reads the bucket's own manifest.json and catalogs (nothing there: everything is new),
works out what it lacks exactly as diff --upload-list does, and uploads it in a safe
order, each phase finished before the next: new shards (Cache-Control: public,
max-age=31536000, immutable), the convention links as zero-byte objects redirecting to
their shard (x-amz-website-redirect-location), the catalogs and boot.rpk (no-cache), and
manifest.json last. So the bucket always serves a manifest whose every object is present.
An interrupted publish is completed by running it again. Every file is checked before it
is sent.

Credentials come from the environment only (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
AWS_SESSION_TOKEN), never from the command line.

Examples:
  kestrand-tree publish out/ s3://game-assets
  kestrand-tree publish out/ s3://game-assets/live --jobs 32 --create-bucket
  AWS_ENDPOINT_URL=http://127.0.0.1:8000 kestrand-tree publish out/ s3://test/demo --links skip

Exit status: 0 published, 1 failure, 2 usage error.)";

// Footer of ls's help. Leaving out NAMESPACE leaves label empty, and run uses that to choose
// list_namespaces over list_rows.
constexpr const char* kLsFooter = R"(Without NAMESPACE: each namespace with its resource count and bytes. With it: one
line per resource: id, size, digest prefix.

Examples:
  kestrand-tree ls out/
  kestrand-tree ls out/ eor/cell)";

// Footer of pull's help. URL is opened through open_tree, with pull's --jobs value given to the
// HTTP source as its connection count.
constexpr const char* kPullFooter = R"(Mirrors the tree served at URL into DIR: reads manifest.json and the catalogs, fetches
only the shards DIR lacks (each checked against its digest and size, then written whole),
makes the convention links, fetches boot.rpk (checked against the manifest), writes the
catalogs, and manifest.json last. DIR holds a manifest.json only when it is a whole tree;
a pull that stops or is killed is simply run again and resumes. Links already in DIR are
never followed. Failed requests are retried with a growing pause; a server that keeps
failing ends the pull with status 1 and no manifest.json written.

Examples:
  kestrand-tree pull http://origin.example.com/game/ /srv/mirror/game
  kestrand-tree pull http://127.0.0.1:8080/ mirror/ --jobs 16

Exit status: 0 done, 1 failure, 2 usage error.)";

// Footer of cat's help. ID is accepted only if kestrand::parse_hex_u32 parses it; that check runs
// at parse time.
constexpr const char* kCatFooter = R"(Writes the resource's bytes to standard output after checking their size and digest
against the row. ID is hexadecimal, with or without 0x.

Examples:
  kestrand-tree cat out/ eor/portal 0x0E000002 > table.bin
  kestrand-tree cat out/ eor/cell A9B4FFFF | xxd | head)";

// Views the text's characters as bytes and hands them to write_all. The result is returned so
// print can report a failed write while fail and the parse-error path can ignore it.
std::expected<void, tarnwick::common::IoError> write_fd(int fd, std::string_view text) {
  return tarnwick::common::write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Writes "Error: message" and a newline to standard error and returns status 1, so every failing
// branch can end with return fail(...). The write's own result is dropped.
int fail(std::string_view message) {
  write_fd(STDERR_FILENO, fmt::format("Error: {}\n", message));
  return 1;
}

// Writes the whole result to standard output. It returns 0, or 1 through fail when the write does
// not complete, so a cut-short result is not reported as success.
int print(std::string_view text) {
  if (auto written = write_fd(STDOUT_FILENO, text); !written)
    return fail(fmt::format("cannot write to standard output: {}", written.error().display()));
  return 0;
}

// The global --endpoint and --region values plus publish's --jobs. An empty string means
// open_bucket adds no override and the environment decides. jobs sets the S3 client's concurrency.
struct S3Options {
  std::string endpoint, region;
  int jobs = 16;
};

// Parses the URL, sets overrides only from non-empty options, reads the remaining settings from
// the environment and opens the source. Each failure becomes one string: the URL parse error
// unchanged, the others prefixed "S3 settings: " or "open URL: ".
std::expected<std::unique_ptr<tarnwick::s3::S3Source>, std::string> open_bucket(const std::string& url,
                                                                                const S3Options& o) {
  namespace s3 = tarnwick::s3;
  auto location = s3::parse_s3_url(url);
  if (!location) return std::unexpected(location.error());
  s3::S3SettingOverrides overrides;
  if (!o.endpoint.empty()) overrides.endpoint = o.endpoint;
  if (!o.region.empty()) overrides.region = o.region;
  auto settings = s3::settings_from_environment(overrides);
  if (!settings) return std::unexpected(fmt::format("S3 settings: {}", settings.error()));
  s3::ClientOptions client;
  client.jobs = o.jobs;
  auto source = s3::S3Source::open(std::move(*location), std::move(*settings), client);
  if (!source) return std::unexpected(fmt::format("open {}: {}", url, source.error()));
  return std::move(*source);
}

// A folder, a tree served at an http:// or https:// URL, or one in an S3 bucket.
std::expected<std::unique_ptr<tt::TreeSource>, std::string> open_tree(const std::string& location,
                                                                      const S3Options& o, std::size_t jobs = 8) {
  if (tarnwick::s3::is_s3_url(location)) {
    auto bucket = open_bucket(location, o);
    if (!bucket) return std::unexpected(std::move(bucket).error());
    // Converts unique_ptr<S3Source> to the TreeSource base type, so every branch returns the same
    // type.
    return std::unique_ptr<tt::TreeSource>(std::move(*bucket));
  }
  if (tarnwick::http::is_url(location)) {
    auto source = tarnwick::http::HttpSource::open(location, {.connections = jobs});
    if (!source) return std::unexpected(fmt::format("open tree: {}", source.error().message));
    return std::unique_ptr<tt::TreeSource>(std::move(*source));
  }
  auto source = tt::FolderSource::open(location);
  if (!source) return std::unexpected(fmt::format("open tree: {}", source.error().display()));
  return std::unique_ptr<tt::TreeSource>(std::move(*source));
}

}  // namespace

// Builds the command line, parses it, then runs the first branch whose subcommand was parsed. It
// returns the process exit status.
int run(int argc, char** argv) {
  CLI::App app{kAbout, "kestrand-tree"};
  app.set_version_flag("-V,--version", "kestrand-tree 0.1.0");
  app.footer(kFooter);
  // Exactly one subcommand is required: none or two become a ParseError and so status 2.
  app.require_subcommand(1);

  // Shared by all subcommands, so their meaning depends on which one parsed. For diff, dir is OLD
  // and other is NEW. For publish, other is DEST. For pull, other is URL and dir is the mirror
  // folder.
  std::string dir, other, label, id_text;
  std::vector<std::string> keep;
  std::size_t jobs = 8;
  bool json = false, quick = false, upload_list = false, dry_run = false, create_bucket = false;
  std::string links_mode = "keep";
  S3Options s3o;
  app.add_option("--endpoint", s3o.endpoint, "S3 endpoint URL (default: AWS_ENDPOINT_URL, else AWS)")
      ->type_name("URL");
  app.add_option("--region", s3o.region, "S3 region (default: AWS_REGION, AWS_DEFAULT_REGION, us-east-1)");
  app.fallthrough();

  auto* verify = app.add_subcommand("verify", "Check a tree the way a client relies on it");
  verify->add_option("DIR", dir, "The tree")->required();
  verify->add_flag("--json", json, "Print the whole report as JSON");
  verify->add_flag("--quick", quick, "Check kinds, sizes and links; read no shard, open no boot pack");
  verify->footer(kVerifyFooter);

  auto* diff = app.add_subcommand("diff", "What changed between two bakes, and what to upload");
  diff->add_option("OLD", dir, "The earlier bake")->required();
  diff->add_option("NEW", other, "The later bake")->required();
  auto* json_opt = diff->add_flag("--json", json, "Print the whole report as JSON");
  // Giving --upload-list together with --json is a parse error, so run's rendering choice never
  // sees both set.
  diff->add_flag("--upload-list", upload_list, "Print the paths to upload, one per line")->excludes(json_opt);
  diff->footer(kDiffFooter);

  auto* prune = app.add_subcommand("prune", "Remove shards, links and temporary files nothing refers to");
  prune->add_option("DIR", dir, "The tree to clean")->required();
  prune->add_flag("--dry-run", dry_run, "List what would be removed; remove nothing");
  prune->add_option("--keep", keep, "Another tree whose shards must stay (repeatable)")->type_name("OTHER");
  prune->footer(kPruneFooter);

  auto* publish = app.add_subcommand("publish", "Upload a tree to S3: only what the bucket lacks, manifest last");
  publish->add_option("DIR", dir, "The tree to publish")->required();
  // CLI11 treats an empty string from a check as success. Any other string is the parse error
  // message, so a bad DEST fails with status 2 before DIR is opened.
  publish->add_option("DEST", other, "Where: s3://BUCKET[/PREFIX]")->required()->check([](const std::string& t) {
    auto loc = tarnwick::s3::parse_s3_url(t);
    return loc ? std::string() : loc.error();
  });
  // Writes into s3o.jobs, the concurrency open_bucket gives the S3 client. Values outside 1–256
  // are rejected.
  publish->add_option("--jobs", s3o.jobs, "Uploads in flight at once (default 16)")->check(CLI::Range(1, 256));
  publish->add_option("--links", links_mode, "keep: upload convention links as redirects; skip: leave them out")
      ->check(CLI::IsMember({"keep", "skip"}));
  publish->add_flag("--create-bucket", create_bucket, "Make the bucket when it does not exist");
  publish->footer(kPublishFooter);

  auto* ls = app.add_subcommand("ls", "List namespaces, or one namespace's resources");
  ls->add_option("DIR", dir, "The tree")->required();
  // Optional here, unlike cat's NAMESPACE. When it is absent, label stays empty.
  ls->add_option("NAMESPACE", label, "A namespace label, e.g. eor/portal");
  ls->footer(kLsFooter);

  auto* cat = app.add_subcommand("cat", "Print one resource's bytes, checked");
  cat->add_option("DIR", dir, "The tree")->required();
  cat->add_option("NAMESPACE", label, "A namespace label, e.g. eor/portal")->required();
  cat->add_option("ID", id_text, "File id in hexadecimal, e.g. 0x0E000002")
      ->required()
      ->check([](const std::string& text) {
        // Only validates. run parses id_text again when cat runs, relying on this check having
        // accepted it.
        auto v = kestrand::parse_hex_u32(text);
        return v ? std::string() : v.error();
      });
  cat->footer(kCatFooter);

  auto* pull = app.add_subcommand("pull", "Mirror a served tree into a folder, fetching only what it lacks");
  pull->add_option("URL", other, "The served tree (http:// or https://), or a folder")->required();
  pull->add_option("DIR", dir, "The mirror folder, created if missing")->required();
  // A separate jobs value, default 8, shown in help through capture_default_str. It is handed to
  // open_tree for the pulled source.
  pull->add_option("--jobs", jobs, "Transfers in flight (and connections)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{256}))
      ->capture_default_str();
  pull->footer(kPullFooter);

  try {
    // --help and --version also arrive as CLI::ParseError, with code 0. app.exit renders the text
    // into the two streams, which are then written out.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    write_fd(STDOUT_FILENO, out.str());
    write_fd(STDERR_FILENO, err.str());
    // A zero code (help, version) stays 0. Every other parse failure is reported as 2, whatever
    // code CLI11 chose.
    return code == 0 ? 0 : 2;
  }

  if (verify->parsed()) {
    auto source = open_tree(dir, s3o);
    if (!source) return fail(source.error());
    // The progress line is on only when standard error is a terminal, so piped or logged runs stay
    // free of it.
    const auto report = verify_tree(**source, {.quick = quick, .progress = Progress::stderr_is_terminal()});
    const int status = print(json ? render_verify_json(report) : render_verify_summary(report));
    // A failed write of the report wins, giving 1. Otherwise the status is 1 exactly when the
    // report lists problems, and 0 when it is clean.
    return status != 0 ? status : (report.problems.empty() ? 0 : 1);
  }
  if (diff->parsed()) {
    // Both trees are opened before comparing. A failure opening either ends with status 1 and
    // nothing printed on standard output.
    auto old_source = open_tree(dir, s3o);
    if (!old_source) return fail(old_source.error());
    auto new_source = open_tree(other, s3o);
    if (!new_source) return fail(new_source.error());
    auto report = diff_trees(**old_source, **new_source);
    if (!report) return fail(report.error().display());
    // --upload-list is tested first. The excludes rule means json is false whenever it is set.
    return print(upload_list ? render_upload_list(*report)
                             : json ? render_diff_json(*report) : render_diff_summary(*report));
  }
  // This must stay above the folder prune branch, which tests only prune->parsed() and would
  // otherwise send a bucket URL to prune_tree. Here each --keep tree may be a folder, URL or
  // bucket.
  if (prune->parsed() && tarnwick::s3::is_s3_url(dir)) {
    auto bucket = open_bucket(dir, s3o);
    if (!bucket) return fail(bucket.error());
    // kept owns the opened --keep sources and must outlive prune_bucket, which gets only the raw
    // pointers. get() is taken before the move because the move empties source.
    std::vector<std::unique_ptr<tt::TreeSource>> kept;
    std::vector<tt::TreeSource*> kept_ptrs;
    for (const auto& k : keep) {
      auto source = open_tree(k, s3o);
      if (!source) return fail(source.error());
      kept_ptrs.push_back(source->get());
      kept.push_back(std::move(*source));
    }
    auto report = prune_bucket(**bucket, kept_ptrs, dry_run);
    if (!report) return fail(report.error().display());
    return print(render_prune_summary(*report));
  }
  if (publish->parsed()) {
    auto local = open_tree(dir, s3o);
    if (!local) return fail(local.error());
    auto bucket = open_bucket(other, s3o);
    if (!bucket) return fail(bucket.error());
    // links is true only for "keep". IsMember limits --links to keep or skip.
    auto report = publish_tree(**local, **bucket,
                               {.links = links_mode == "keep", .create_bucket = create_bucket,
                                .progress = Progress::stderr_is_terminal()});
    // The error names the bucket through describe(), so the message says which destination failed.
    if (!report) return fail(fmt::format("publish to {}: {}", (*bucket)->describe(), report.error().display()));
    return print(render_publish_summary(*report));
  }
  if (prune->parsed()) {
    // The --keep entries are passed as the path strings given; none is opened in this branch.
    auto report = prune_tree({.dir = dir, .keep = keep, .dry_run = dry_run});
    if (!report) return fail(report.error().display());
    return print(render_prune_summary(*report));
  }
  if (ls->parsed()) {
    auto source = open_tree(dir, s3o);
    if (!source) return fail(source.error());
    auto text = label.empty() ? list_namespaces(**source) : list_rows(**source, label);
    if (!text) return fail(text.error().display());
    return print(*text);
  }
  if (cat->parsed()) {
    auto source = open_tree(dir, s3o);
    if (!source) return fail(source.error());
    // id_text already passed the parse-time hex check, so .value() gets the id parsed again here.
    auto bytes = cat_resource(**source, label, kestrand::parse_hex_u32(id_text).value());
    if (!bytes) return fail(bytes.error().display());
    // The bytes go to standard output unchanged, through the same complete-write check as text.
    return print(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (pull->parsed()) {
    auto source = open_tree(other, s3o, jobs);
    if (!source) return fail(source.error());
    auto report = pull_tree(**source, {.dir = dir, .progress = Progress::stderr_is_terminal()});
    if (!report) return fail(report.error().display());
    return print(render_pull_summary(*report));
  }
  // Returned as a usage error when no branch above handled the parsed subcommand.
  return 2;
}

// Runs run inside kestrand::run_main and returns the status it gives back.
int main(int argc, char** argv) {
  return kestrand::run_main([&] { return run(argc, argv); });
}
