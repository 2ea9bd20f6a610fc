#pragma once

// Runs the built kestrand binary (path in KESTRAND_BIN) in a fresh temporary directory and
// captures what it prints and how it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kestrand::testing_support {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrand-cli-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Variables of the test run that change what the binary prints or writes.
inline bool run_sensitive(std::string_view var) {
  return var.starts_with("KESTRAND_LOG") || var.starts_with("KESTRAND_PROGRESS=") ||
         var.starts_with("SOURCE_DATE_EPOCH=");
}

// The environment of a run: the test run's own, without the settings that change what the
// binary prints or writes, plus `extra` ("NAME=value"; a name given there replaces the
// inherited one). The pointers borrow from environ and `extra`.
inline std::vector<char*> child_environment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (run_sensitive(var)) continue;
    const auto name = var.substr(0, var.find('=') + 1);
    if (std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); })) continue;
    env.push_back(*e);
  }
  for (const auto& e : extra) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  return env;
}

// `stdout_path` lets a test point standard output somewhere else, such as /dev/full; `env`
// adds "NAME=value" entries to the binary's environment.
inline RunResult run_kestrand(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              const std::string& stdout_path = "", const std::vector<std::string>& env = {}) {
  const char* bin = std::getenv("KESTRAND_BIN");
  if (bin == nullptr) {
    ADD_FAILURE() << "KESTRAND_BIN is not set";
    return {};
  }
  const auto out_file = cwd / ".stdout";
  const auto err_file = cwd / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.empty() ? out_file.c_str() : stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto child_env = child_environment(env);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin, &actions, nullptr, argv.data(), child_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return {};
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = stdout_path.empty() ? read_file(out_file) : "";
  result.err = read_file(err_file);
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return result;
}

}  // namespace kestrand::testing_support
