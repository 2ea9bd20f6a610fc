#pragma once

// Sample worlds baked with the built kestrand, and a runner for the built kestrand-tree
// (path in KESTRAND_TREE_BIN, or the one built beside the tests), for the tests of the tree commands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_run.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace kestrand::testing_support {

namespace fs = std::filesystem;
namespace wg = tarnwick::worldgen;

// Runs `bin` with `args` in `cwd`, capturing both streams.
inline RunResult run_program(const char* bin, const fs::path& cwd, const std::vector<std::string>& args) {
  const auto out_file = cwd / ".stdout";
  const auto err_file = cwd / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, bin, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << bin << ": " << rc;
    return {};
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return result;
}

inline RunResult run_tree(const fs::path& cwd, const std::vector<std::string>& args) {
  const char* bin = std::getenv("KESTRAND_TREE_BIN");
  return run_program(bin != nullptr ? bin : KESTRAND_TREE_BIN_PATH, cwd, args);
}

// A generated world written as DAT files into `dir`.
struct SampleWorld {
  wg::WorldModel model;
  fs::path dats;
};

inline SampleWorld write_sample_world(const fs::path& dir, wg::WorldScale scale, std::uint32_t edits = 0) {
  SampleWorld w{wg::build_world(scale, 1, edits), dir};
  auto report = wg::write_world(w.model, dir);
  EXPECT_TRUE(report.has_value()) << report.error();
  return w;
}

// Bakes the world into `out`; false (with a test failure) when the bake fails.
inline bool bake_world(const SampleWorld& w, const fs::path& cwd, const fs::path& out, int manifest_version = 2) {
  auto r = run_kestrand(cwd, {"--eor-portal", (w.dats / "client_portal.dat").string(), "--eor-cell",
                              (w.dats / "client_cell_1.dat").string(), "--eor-local",
                              (w.dats / "client_local_English.dat").string(), "--output", out.string(),
                              "--manifest-version", std::to_string(manifest_version)});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

// A copy that keeps links as links.
inline void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Every regular file below `dir`, by relative path.
inline std::vector<std::string> regular_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrand::testing_support
