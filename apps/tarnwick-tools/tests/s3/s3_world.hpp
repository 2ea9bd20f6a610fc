/*
 * Launches the built programs as child processes and inspects what they leave behind. Child and
 * run start a program in a given folder, with stdin from /dev/null and stdout and stderr captured
 * into .out and .err in that folder. child_environment, tree_cmd, bake and client read the store's
 * settings through g_gateway, so it must point at a running gateway before any of them is called.
 * bake chains two runs: the world generator first, then the baker over the three dat files it
 * wrote. tree_files lists a baked tree, and gateway_requests reads back the store's access log.
 */
#pragma once

// What the publish tests share: the local S3 store (started once for the binary), baking a
// generated world with the built programs, and running kestrand-tree against the store.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "local_gateway.hpp"
#include "tarnwick/s3/client.hpp"
#include "tarnwick/s3/objects.hpp"

namespace kestrand::testing_support {

namespace fs = std::filesystem;
// Only declared here; every helper that reads the store's environment, settings or log
// dereferences it.
extern tarnwick::s3::testing::LocalGateway* g_gateway;

// Outcome of one finished child: its exit status and everything it wrote to stdout and stderr.
struct Run {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out, err;
};

// A missing variable records a non-fatal failure and yields an empty path, so the test goes on and
// the later spawn fails to start.
inline std::string bin(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr) ADD_FAILURE() << var << " is not set";
  return v == nullptr ? std::string() : std::string(v);
}

// The test's environment without AWS or logging settings, plus the store's settings.
inline std::vector<std::string> child_environment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // Inherited credentials or log levels would otherwise reach the child alongside the store's
    // own.
    if (v.starts_with("AWS_") || v.starts_with("KESTRAND_LOG")) continue;
    env.emplace_back(v);
  }
  // An extra setting replaces the store's one of the same name.
  for (const auto& s : g_gateway->environment()) {
    // The name keeps its '=', e.g. "AWS_REGION=", so an extra "AWS_REGION_X=1" does not replace
    // "AWS_REGION". A setting without '=' gives npos + 1, which wraps to 0, so the name is empty
    // and any extra at all drops that setting.
    const auto name = s.substr(0, s.find('=') + 1);
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); }))
      env.push_back(s);
  }
  // Extras go last, after the store's settings they did not replace.
  for (const auto& s : extra) env.push_back(s);
  return env;
}

// Owns one spawned process; wait() must be called to reap it and collect its output.
class Child {
 public:
  Child(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) : dir_(dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so the opens above resolve a relative dir against the
    // parent's folder before the child moves into it.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // posix_spawn takes non-const pointers; the strings only need to outlive the call. The program
    // path doubles as argv[0].
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so program must be a path. On failure pid_ becomes -1 and
    // started() reports false.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  bool started() const { return pid_ > 0; }
  void kill() { ::kill(pid_, SIGKILL); }
  Run wait() {
    Run r;
    int ws = 0;
    // Retries only when a signal interrupts the wait.
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal maps to -1, as Run documents.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    // The files are read after the child has exited, so they hold its complete output.
    r.out = tarnwick::s3::testing::slurp(dir_ / ".out");
    r.err = tarnwick::s3::testing::slurp(dir_ / ".err");
    return r;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// EXPECT rather than ASSERT: a failed start is reported, and the Run is still returned.
inline Run run(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
  Child c(dir, program, args, env);
  EXPECT_TRUE(c.started()) << program;
  return c.wait();
}

// kestrand-tree with the store's settings in its environment.
inline Run tree_cmd(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
  return run(dir, bin("KESTRAND_TREE_BIN"), args, child_environment(extra));
}

// Generates a world and bakes it into dir/name; returns the tree's folder.
inline fs::path bake(const fs::path& dir, const std::string& name, const std::string& scale, unsigned seed,
                     unsigned edits = 0) {
  // The generator writes its dat files into dir/world-<name>, and the baker reads three of them
  // from there. Failures in either step are non-fatal, and the output path is returned regardless.
  const auto world = dir / ("world-" + name);
  auto g = run(dir, bin("WORLDGEN_BIN"),
               {"--scale", scale, "--seed", std::to_string(seed), "--edits", std::to_string(edits), "--out",
                world.string()},
               child_environment());
  EXPECT_EQ(g.status, 0) << g.err;
  const auto out = dir / name;
  auto b = run(dir, bin("KESTRAND_BIN"),
               {"--eor-portal", (world / "client_portal.dat").string(), "--eor-cell",
                (world / "client_cell_1.dat").string(), "--eor-local", (world / "client_local_English.dat").string(),
                "--output", out.string()},
               child_environment());
  EXPECT_EQ(b.status, 0) << b.err;
  return out;
}

inline std::string fresh_bucket(const std::string& stem) {
  // The process id plus a per-process counter gives names like "pub-4242-0", then "pub-4242-1", so
  // separate runs sharing a store never pick the same bucket.
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

inline tarnwick::s3::S3Client client(const std::string& bucket) {
  auto c = tarnwick::s3::S3Client::create(g_gateway->settings(), bucket);
  // Creation failure is reported with the client's error text.
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

inline std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  const auto s = tarnwick::s3::testing::slurp(p);
  return {s.begin(), s.end()};
}

// Relative paths of a tree's regular files and of its links.
struct TreeFiles {
  // shards holds the subset of files under shards/.
  std::set<std::string> files, links, shards;
};
inline TreeFiles tree_files(const fs::path& root) {
  TreeFiles t;
  // The iterator does not descend through folder links by default. is_symlink is checked first
  // because is_regular_file follows the link to its target.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) t.links.insert(rel);
    else if (e.is_regular_file()) {
      t.files.insert(rel);
      if (rel.starts_with("shards/")) t.shards.insert(rel);
    }
  }
  return t;
}

// The gateway's access lines ("PUT /bucket/key HTTP/1.1") for one bucket, in order. The
// gateway writes its log a moment after answering, so this waits until `at_least` lines
// are there (or two seconds pass).
inline std::vector<std::string> gateway_requests(const std::string& bucket, std::size_t skip = 0,
                                                 std::size_t at_least = 0) {
  std::vector<std::string> lines;
  // 40 tries 50 ms apart make up the two-second limit.
  for (int i = 0; i < 40; ++i) {
    lines.clear();
    std::istringstream log(tarnwick::s3::testing::slurp(g_gateway->gateway_log()));
    for (std::string line; std::getline(log, line);) {
      // Example: a line containing ` beast: ... "PUT /b1/k HTTP/1.1"` yields req "PUT /b1/k" and
      // target "b1/k".
      const auto q = line.find(" beast: ");
      if (q == std::string::npos) continue;
      const auto start = line.find('"', q);
      const auto end = line.find(" HTTP/1.1\"", start);
      if (start == std::string::npos || end == std::string::npos) continue;
      std::string req = line.substr(start + 1, end - start - 1);  // "PUT /bucket/key"
      const auto slash = req.find(" /");
      if (slash == std::string::npos) continue;
      const std::string target = req.substr(slash + 2);
      // Requiring '/' or '?' after the name keeps a bucket "b1" from matching requests to "b10".
      if (target != bucket && !target.starts_with(bucket + "/") && !target.starts_with(bucket + "?")) continue;
      lines.push_back(std::move(req));
    }
    // skip counts too, so the wait is for at_least lines beyond the ones being skipped.
    if (lines.size() >= skip + at_least) break;
    ::usleep(50'000);
  }
  // Skipping drops earlier requests, such as those a test made while setting up.
  if (skip >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()};
}

}  // namespace kestrand::testing_support
