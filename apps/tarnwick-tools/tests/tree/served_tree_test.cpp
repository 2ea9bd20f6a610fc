// Baked sample worlds served by Debian's nginx with deploy/nginx/kestrand.conf: what a
// client gets through the web server (links, URL templates, cache headers), verify/ls/cat
// of a URL, and pull — whole, incremental, interrupted, against failing servers and into a
// folder with planted links.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.hpp"
#include "tarnwick/http/http_client.hpp"
#include "tarnwick/http/testing/nginx_server.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace kestrand::served_tree_testing {
namespace {

namespace fs = std::filesystem;
namespace wg = tarnwick::worldgen;
using tarnwick::http::HttpClient;
using tarnwick::http::HttpRequest;
using tarnwick::http::testing::NginxOptions;
using tarnwick::http::testing::NginxServer;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Builds the null-terminated argv that posix_spawn takes: the binary first, then each argument's
// c_str(). The pointers borrow from `bin` and `args`, so the vector is only good while both live
// unchanged. const_cast is needed only because the spawn signature takes non-const char pointers.
std::vector<char*> argv_of(const char* bin, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts kestrand-tree with both streams into files in `cwd`; the caller waits for it.
pid_t spawn_tree(const fs::path& cwd, const std::vector<std::string>& args) {
  // The path is compiled in; KESTRAND_TREE_BIN overrides it.
  const char* env_bin = std::getenv("KESTRAND_TREE_BIN");
  const char* bin = env_bin != nullptr ? env_bin : KESTRAND_TREE_BIN_PATH;
  // Fixed names in `cwd`, opened with O_TRUNC in the child, so a later spawn in the same folder
  // overwrites the previous capture; wait_tree reads them before the next run starts. The child
  // keeps the test's own working directory, and `cwd` only places these two files.
  const auto out = cwd / ".tree-stdout", err = cwd / ".tree-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto argv = argv_of(bin, args);
  // Starts at -1 so that wait_tree's pid <= 0 guard turns a failed spawn into an empty result
  // instead of a waitpid on every child.
  pid_t pid = -1;
  if (posix_spawn(&pid, bin, &actions, nullptr, argv.data(), environ) != 0) ADD_FAILURE() << "spawn " << bin;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps exactly the given child, retrying waitpid while it is interrupted by a signal. A normal
// exit gives its status; death by a signal, as after the SIGKILL in the resume test, gives -1.
// Then it reads both capture files.
RunResult wait_tree(const fs::path& cwd, pid_t pid) {
  if (pid <= 0) return RunResult{};  // waitpid(-1) would wait for the test's nginx instead
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return RunResult{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, read_file(cwd / ".tree-stdout"),
                   read_file(cwd / ".tree-stderr")};
}

// Blocking form for runs that need not be interrupted; the resume test calls spawn_tree and
// wait_tree separately so it can kill the child in between.
RunResult run_tree(const fs::path& cwd, const std::vector<std::string>& args) {
  return wait_tree(cwd, spawn_tree(cwd, args));
}

// Every entry below `dir` by relative path: a file's bytes, or "-> target" for a link.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // An ordered map, so two snapshots compare equal only when both trees hold the same paths with
  // the same bytes and the same link targets. Folders are not entries of their own, and a link to
  // a folder is recorded as a link rather than entered, because the iterator does not follow
  // directory links by default.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Lexically: fs::relative would resolve a link to its target's path.
    const std::string rel = e.path().lexically_relative(dir).string();
    // Checked before is_regular_file, which follows links: otherwise a convention link would be
    // recorded as its target's bytes.
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = read_file(e.path());
  }
  return out;
}

// Content shards only: keeps paths under shards/ whose snapshot value is not a link. For example,
// "shards/eor-portal/0x0E000002.bin" maps to "-> ../xx/….bin" and is dropped, while the
// digest-named file it points at is kept.
std::set<std::string> shard_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& [path, content] : snapshot(dir))
    if (path.starts_with("shards/") && !content.starts_with("-> ")) out.insert(path);
  return out;
}

// Matches the header name without regard to case and requires ':' straight after it, then skips
// two characters for ": ". For "Cache-Control: no-cache" the name is 13 long, h[13] is ':' and
// substr(15) is "no-cache". The length check keeps that start within the string. An absent header
// yields "", so comparing with "" asserts that it is absent.
std::string header(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.size() > name.size() + 1 && strncasecmp(h.c_str(), name.data(), name.size()) == 0 &&
        h[name.size()] == ':')
      return h.substr(name.size() + 2);
  }
  return "";
}

// Opened for both reading and writing, so the file is changed in place and keeps its size. XOR
// with a non-zero mask always changes the byte. The put position is set again because get() moved
// past `at`. `at` must lie inside the file.
void flip_byte(const fs::path& p, std::size_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x5A));
}

// The tiny world, unedited and with 12 files changed, baked once for every test here.
class ServedTree : public ::testing::Test {
 protected:
  // Writes the DATs of the unedited world to world-0 and of the 12-edit world to world-12. Only
  // world-0 is baked, once as v2 and once as v1; world-12 stays unbaked for the rebake test to lay
  // over a served copy.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    const fs::path root = scratch_->path();
    for (std::uint32_t edits : {0u, 12u}) {
      const auto world = wg::build_world(wg::WorldScale::Tiny, 1, edits);
      const fs::path dats = root / ("world-" + std::to_string(edits));
      auto written = wg::write_world(world, dats);
      ASSERT_TRUE(written) << written.error();
    }
    bake(root / "world-0", root / "v2", 2);
    bake(root / "world-0", root / "v1", 1);
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Runs kestrand from the shared scratch folder with the world's portal, cell and English local
  // DATs. It also bakes over a tree that already exists, which the rebake test uses as its release
  // step. A non-zero exit fails the test through ASSERT_EQ.
  static void bake(const fs::path& dats, const fs::path& out, int version) {
    auto r = testing_support::run_kestrand(
        scratch_->path(), {"--eor-portal", (dats / "client_portal.dat").string(), "--eor-cell",
                           (dats / "client_cell_1.dat").string(), "--eor-local",
                           (dats / "client_local_English.dat").string(), "--output", out.string(),
                           "--manifest-version", std::to_string(version)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The shared bakes are read-only for tests: a test serves one directly only when it changes
  // nothing, and otherwise works on copy_of.
  static fs::path baked(const std::string& name) { return scratch_->path() / name; }

  // A private copy of a baked tree (links kept as links) for a test to change.
  fs::path copy_of(const std::string& name) {
    // The counter gives each copy its own name, so one test can make several copies side by side,
    // as the damage loop does.
    const fs::path to = work_.path() / ("copy-" + name + "-" + std::to_string(copies_++));
    // copy_symlinks keeps the relative convention links as links inside the copy instead of
    // copying their targets' bytes.
    fs::copy(baked(name), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return to;
  }

  // Aborts when nginx cannot start: every caller uses the returned server at once, and ADD_FAILURE
  // records the reason before the binary stops.
  static NginxServer serve(const fs::path& tree, const NginxOptions& options = {}) {
    auto server = NginxServer::start(tree, options);
    if (!server) {
      ADD_FAILURE() << server.error();
      std::abort();
    }
    return std::move(*server);
  }

  // Shared by every test in the suite; created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline ScratchDir* scratch_ = nullptr;
  // Per-test scratch folder holding copies, mirrors and capture files.
  ScratchDir work_;
  int copies_ = 0;
};

TEST_F(ServedTree, LinksTemplatesAndCacheHeadersThroughNginx) {
  const fs::path tree = copy_of("v2");
  auto server = serve(tree);
  // A single try, so a refused or failing request comes back as an error with its status instead
  // of being retried.
  auto client = HttpClient::create({.tries = 1});
  ASSERT_TRUE(client);
  // Keeps the response headers and takes an optional byte range. On failure it records the error
  // and returns an empty response, so the checks after it fail instead of dereferencing an error.
  auto get = [&](const std::string& path, std::string range = {}) {
    auto r = (*client)->fetch(HttpRequest{.url = server.url() + path, .keep_headers = true, .range = range});
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().display());
    return r ? std::move(*r) : HttpClient::OwnedResponse{};
  };
  auto text = [](const HttpClient::OwnedResponse& r) { return std::string(r.body.begin(), r.body.end()); };

  // manifest.json: revalidated, with validators, compressed for clients that take gzip.
  auto manifest = get("manifest.json");
  EXPECT_EQ(text(manifest), read_file(tree / "manifest.json"));
  EXPECT_EQ(header(manifest.headers, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(manifest.headers, "Content-Type"), "application/json");
  // The body above already equals the file on disk while the response says gzip, so the client
  // hands back the decoded body.
  EXPECT_EQ(header(manifest.headers, "Content-Encoding"), "gzip");
  EXPECT_NE(header(manifest.headers, "ETag"), "");
  EXPECT_NE(header(manifest.headers, "Last-Modified"), "");

  // A resource reached both ways: the shard by the manifest's template, and the convention link.
  const std::string link = "shards/eor-portal/0x0E000002.bin";
  const std::string target = fs::read_symlink(tree / link).string();  // "../xx/{32}.bin"
  // The target has the form "../xx/<32 hex>.bin", so offset 6 skips "../xx/" and takes the
  // 32-character digest name.
  const std::string hex = target.substr(6, 32);
  // Rebuilds the template path the manifest gives: the folder is the first two hex characters of
  // the name.
  const std::string shard = "shards/" + hex.substr(0, 2) + "/" + hex + ".bin";
  auto by_template = get(shard);
  EXPECT_EQ(text(by_template), read_file(tree / shard));
  // The digest-named shard gets a year-long immutable cache; the link below names an id whose
  // shard can differ after a rebake, so it must be revalidated.
  EXPECT_EQ(header(by_template.headers, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(header(by_template.headers, "Content-Type"), "application/octet-stream");
  auto by_link = get(link);
  EXPECT_EQ(text(by_link), read_file(tree / shard));
  EXPECT_EQ(header(by_link.headers, "Cache-Control"), "no-cache");
  EXPECT_NE(header(by_link.headers, "ETag"), "");

  // The catalog and the boot pack are revalidated like manifest.json, but they are not
  // gzip-encoded.
  for (const std::string path : {"manifest/eor-portal.bin", "boot.rpk"}) {
    auto r = get(path);
    EXPECT_EQ(text(r), read_file(tree / path)) << path;
    EXPECT_EQ(header(r.headers, "Cache-Control"), "no-cache") << path;
    EXPECT_EQ(header(r.headers, "Content-Encoding"), "") << path;
  }
  // An inclusive range: bytes 4 to 11 are 8 bytes, hence status 206 and substr(4, 8).
  auto part = get("boot.rpk", "4-11");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(text(part), read_file(tree / "boot.rpk").substr(4, 8));

  // What the configuration refuses: links anywhere but the convention links, temporary
  // files, folder listings, and (as root, where owners can be set) a convention link to a
  // file of another owner outside the tree.
  fs::create_symlink(fs::absolute(tree / "boot.rpk"), tree / "other.rpk");
  fs::create_directories(tree / "shards" / "ab");
  // A link inside a digest prefix folder; it is refused even though its target is inside the tree.
  fs::create_symlink("../../boot.rpk", tree / "shards/ab/abababababababababababababababab.bin");
  // Shaped like a manifest being written; it must come back as 404 rather than 403.
  std::ofstream(tree / ".manifest.json.tmp-1") << "{}";
  const fs::path outside = work_.path() / "outside.txt";
  std::ofstream(outside) << "secret";
  // Changing a file's owner needs root, so the foreign-owner case only runs as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
    fs::create_symlink(outside, tree / "shards/eor-portal/0x7FFFFFF0.bin");
  }
  const std::vector<std::pair<std::string, long>> refused{
      {"other.rpk", 403}, {"shards/ab/abababababababababababababababab.bin", 403},
      {".manifest.json.tmp-1", 404}, {"shards/", 403}, {"manifest/", 403}};
  for (const auto& [path, status] : refused) {
    // Without keep_headers; only the error's status is checked.
    auto r = (*client)->fetch(HttpRequest{.url = server.url() + path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().status, status) << path;
  }
  if (root) {
    auto r = (*client)->fetch(HttpRequest{.url = server.url() + "shards/eor-portal/0x7FFFFFF0.bin"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
  }
}

TEST_F(ServedTree, VerifyLsAndCatOfAUrl) {
  // Served without changes, so the shared bake itself is used instead of a copy.
  const fs::path tree = baked("v2");
  auto server = serve(tree);
  const fs::path cwd = work_.path();

  auto clean = run_tree(cwd, {"verify", server.url()});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("verify: clean"), std::string::npos) << clean.out;
  EXPECT_EQ(run_tree(cwd, {"verify", server.url(), "--quick"}).status, 0);

  // Listing through the server must produce the same output, byte for byte, as listing the folder
  // on disk.
  auto ls_url = run_tree(cwd, {"ls", server.url(), "eor/cell"});
  auto ls_dir = run_tree(cwd, {"ls", tree.string(), "eor/cell"});
  EXPECT_EQ(ls_url.status, 0) << ls_url.err;
  EXPECT_EQ(ls_url.out, ls_dir.out);
  EXPECT_EQ(run_tree(cwd, {"ls", server.url()}).out, run_tree(cwd, {"ls", tree.string()}).out);

  auto cat = run_tree(cwd, {"cat", server.url(), "eor/portal", "0x0E000002"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, read_file(tree / "shards/eor-portal/0x0E000002.bin"));
  // An id with no catalog row: exit 1 and a message naming the namespace and the id.
  auto missing = run_tree(cwd, {"cat", server.url(), "eor/portal", "0x0EFFFFFF"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no resource eor/portal:0x0EFFFFFF"), std::string::npos) << missing.err;
}

TEST_F(ServedTree, VerifyOfAUrlNamesTheDamagedPath) {
  struct Damage {
    std::string name;
    std::function<std::string(const fs::path&)> apply;  // returns the path that must be named
  };
  const std::vector<Damage> damages{
      {"a shard byte flipped",
       [](const fs::path& t) {
         // The target is "../xx/<name>.bin", so dropping "../" and adding "shards/" gives the
         // shard path relative to the tree.
         const std::string target = fs::read_symlink(t / "shards/eor-cell/0xA9B4FFFF.bin").string();
         const std::string rel = "shards/" + target.substr(3);
         flip_byte(t / rel, 0);
         return rel;
       }},
      {"a catalog's CRC",
       [](const fs::path& t) {
         flip_byte(t / "manifest/eor-local.bin", 20);
         return std::string("manifest/eor-local.bin");
       }},
      {"boot.rpk changed",
       [](const fs::path& t) {
         // The last byte, so the size stays the same and only the content differs.
         flip_byte(t / "boot.rpk", fs::file_size(t / "boot.rpk") - 1);
         return std::string("boot.rpk");
       }},
  };
  // Each damage gets a fresh copy and its own server, so one damage never hides or adds to
  // another.
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    const fs::path tree = copy_of("v2");
    const std::string path = d.apply(tree);
    auto server = serve(tree);
    auto r = run_tree(work_.path(), {"verify", server.url()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Verify must name the damaged path in double quotes.
    EXPECT_NE(r.out.find("\"" + path + "\""), std::string::npos) << r.out;
  }
}

TEST_F(ServedTree, PullGivesATreeEqualToTheSource) {
  for (const std::string name : {"v2", "v1"}) {
    SCOPED_TRACE(name);
    auto server = serve(baked(name));
    const fs::path mirror = work_.path() / ("mirror-" + name);
    // Four parallel jobs, run against both the v2 and the v1 layout.
    auto r = run_tree(work_.path(), {"pull", server.url(), mirror.string(), "--jobs", "4"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Equal snapshots mean the same regular files and the same link targets, not only the same
    // content.
    EXPECT_EQ(snapshot(mirror), snapshot(baked(name)));
    auto v = run_tree(work_.path(), {"verify", mirror.string()});
    EXPECT_EQ(v.status, 0) << v.out;

    // Nothing changed: nothing but the documents is fetched again.
    server.clear_access_log();
    r = run_tree(work_.path(), {"pull", server.url(), mirror.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& line : server.access_log())
      EXPECT_TRUE(line.uri == "/manifest.json" || line.uri.starts_with("/manifest/")) << line.uri;
  }
}

TEST_F(ServedTree, PullAfterARebakeFetchesOnlyWhatChanged) {
  const fs::path live = copy_of("v2");
  auto server = serve(live);
  const fs::path mirror = work_.path() / "mirror";
  ASSERT_EQ(run_tree(work_.path(), {"pull", server.url(), mirror.string()}).status, 0);

  // The patch: the edited world baked over the served tree, as a release would.
  const auto before = shard_files(live);
  const std::string old_boot = read_file(live / "boot.rpk");
  // Bakes the edited world into the served tree as version 2, so new shards appear beside the old
  // ones while nginx keeps serving.
  bake(scratch_->path() / "world-12", live, 2);
  std::set<std::string> added;
  for (const auto& s : shard_files(live))
    if (!before.contains(s)) added.insert(s);
  // Without new shards, the check that only they are fetched would prove nothing.
  ASSERT_FALSE(added.empty());

  server.clear_access_log();
  auto r = run_tree(work_.path(), {"pull", server.url(), mirror.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> fetched_shards;
  for (const auto& line : server.access_log()) {
    // Every request succeeds: no 404s for paths that are not served and no retried failures.
    EXPECT_EQ(line.status, 200) << line.uri;
    const std::string path = line.uri.substr(1);
    if (path.starts_with("shards/")) {
      EXPECT_TRUE(fetched_shards.insert(path).second) << "fetched twice: " << path;
    } else {
      // boot.rpk may be fetched only when the rebake actually changed it.
      EXPECT_TRUE(path == "manifest.json" || path.starts_with("manifest/") ||
                  (path == "boot.rpk" && read_file(live / "boot.rpk") != old_boot))
          << path;
    }
  }
  // Exactly the added shards: none missing and none of the unchanged ones.
  EXPECT_EQ(fetched_shards, added);
  EXPECT_EQ(snapshot(mirror).at("manifest.json"), read_file(live / "manifest.json"));
  auto v = run_tree(work_.path(), {"verify", mirror.string()});
  EXPECT_EQ(v.status, 0) << v.out;
  // The mirror holds the old shards too (pull removes nothing); otherwise it is the new tree.
  auto got = snapshot(mirror);
  // Compared one way, from the live tree, because the mirror also keeps the old shards. got[path]
  // yields "" for a missing path, so a missing path shows as a mismatch.
  for (const auto& [path, content] : snapshot(live)) EXPECT_EQ(got[path], content) << path;
}

TEST_F(ServedTree, APullKilledMidwayResumes) {
  // At most 100 requests a second, so the pull is still fetching shards when it is killed.
  auto server = serve(baked("v2"), NginxOptions{.site_extra = "limit_req zone=kestrand_test_slow burst=10000;",
                                                .http_extra = "limit_req_zone $server_port zone=kestrand_test_slow:1m rate=100r/s;"});
  const fs::path mirror = work_.path() / "mirror";
  // Started without waiting so the test can kill it midway.
  const pid_t pid = spawn_tree(work_.path(), {"pull", server.url(), mirror.string(), "--jobs", "2"});
  ASSERT_GT(pid, 0);
  // A 60-second deadline, polling every 20 ms until at least 40 shards are on disk.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    // The existence check comes first because shard_files iterates without an error code and would
    // throw on a folder that does not exist yet.
    if (fs::exists(mirror / "shards", ec) && shard_files(mirror).size() >= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // Reaps the killed child; its status is -1 and is not checked.
  wait_tree(work_.path(), pid);
  const std::size_t had = shard_files(mirror).size();
  ASSERT_GE(had, 40u);
  // Between 40 and the full count, so the pull really stopped midway.
  ASSERT_LT(had, shard_files(baked("v2")).size());
  // manifest.json is written only after the shards, so a killed pull leaves none behind.
  EXPECT_FALSE(fs::exists(mirror / "manifest.json"));

  // A second server on the same tree without the rate limit.
  auto fresh = serve(baked("v2"));
  auto r = run_tree(work_.path(), {"pull", fresh.url(), mirror.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The resumed pull reports the shards kept from the first run as already here.
  EXPECT_NE(r.out.find(std::to_string(had) + " already here"), std::string::npos) << r.out;
  auto v = run_tree(work_.path(), {"verify", mirror.string()});
  EXPECT_EQ(v.status, 0) << v.out;
  auto got = snapshot(mirror);
  for (const auto& [path, content] : snapshot(baked("v2"))) EXPECT_EQ(got[path], content) << path;
}

TEST_F(ServedTree, PullSurvivesAFlakyServerAndStopsCleanlyOnABrokenOne) {
  // Every connection's 3rd request answered 503, its 7th dropped without an answer.
  auto flaky = serve(baked("v2"), NginxOptions{.site_extra = R"(
    if ($connection_requests = 3) { return 503; }
    if ($connection_requests = 7) { return 444; }
  )"});
  const fs::path mirror = work_.path() / "mirror";
  auto r = run_tree(work_.path(), {"pull", flaky.url(), mirror.string(), "--jobs", "3"});
  // Succeeds with the client's default retries despite the injected failures.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(mirror), snapshot(baked("v2")));
  int failures = 0;
  // The access log records both injected statuses, which proves the failures really happened.
  for (const auto& line : flaky.access_log()) failures += line.status == 503 || line.status == 444;
  EXPECT_GT(failures, 0);

  // Every shard of one prefix folder keeps failing: status 1, the URL and the status named,
  // and no manifest.json naming files the mirror does not have.
  auto broken = serve(baked("v2"), NginxOptions{.site_extra = R"(
    if ($uri ~ "^/shards/[0-7][0-9a-f]/") { return 503; }
  )"});
  const fs::path mirror2 = work_.path() / "mirror2";
  r = run_tree(work_.path(), {"pull", broken.url(), mirror2.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Error: pull "), std::string::npos) << r.err;
  // The error names the method and the full shard URL that failed.
  EXPECT_NE(r.err.find("GET " + broken.url() + "shards/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HTTP 503"), std::string::npos) << r.err;
  // A failed pull writes no manifest.json, so the mirror never names files it lacks.
  EXPECT_FALSE(fs::exists(mirror2 / "manifest.json"));
}

TEST_F(ServedTree, PullNeverWritesThroughPlantedLinks) {
  auto server = serve(baked("v2"));
  const fs::path mirror = work_.path() / "mirror";
  const fs::path outside = work_.path() / "outside";
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "victim") << "keep me";
  fs::create_directories(mirror / "shards");
  // A link where a folder belongs, where a file belongs, and where the manifest goes.
  fs::create_directory_symlink(outside / "dir", mirror / "manifest");
  // A folder link where the eor-cell link folder belongs.
  fs::create_directory_symlink(outside / "dir", mirror / "shards" / "eor-cell");
  // File links where boot.rpk and manifest.json are written.
  fs::create_symlink(outside / "victim", mirror / "boot.rpk");
  fs::create_symlink(outside / "victim", mirror / "manifest.json");
  const std::string target = fs::read_symlink(baked("v2") / "shards/eor-portal/0x0E000002.bin").string();
  // target.substr(3, 2) is the shard's prefix folder, and substr(3) is "xx/<name>.bin", so a link
  // to the victim sits exactly where one real shard goes.
  fs::create_directories(mirror / "shards" / target.substr(3, 2));
  fs::create_symlink(outside / "victim", mirror / "shards" / target.substr(3));

  auto r = run_tree(work_.path(), {"pull", server.url(), mirror.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Nothing was written through the links: the victim keeps its bytes, the linked folder stays
  // empty, and each planted link was replaced by real content equal to the source.
  EXPECT_EQ(read_file(outside / "victim"), "keep me");
  EXPECT_TRUE(fs::is_empty(outside / "dir"));
  EXPECT_EQ(snapshot(mirror), snapshot(baked("v2")));
  EXPECT_EQ(run_tree(work_.path(), {"verify", mirror.string()}).status, 0);
}

}  // namespace
}  // namespace kestrand::served_tree_testing
