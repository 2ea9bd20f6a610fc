#pragma once

// Starts the repository's local S3 store (deploy/s3/gateway) in a private folder for a test
// binary and stops it by its pids afterwards. Tests reach it on 127.0.0.1 only.
//
// The daemons outlive the start script, so this process makes itself their subreaper: when
// they stop they are reaped here instead of lingering as zombies.

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick/s3/settings.hpp"

extern char** environ;

namespace tarnwick::s3::testing {

inline int run_script(const std::vector<std::string>& args, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LocalGateway {
 public:
  enum class Outcome { Running, NotInstalled, Failed };

  LocalGateway() = default;
  LocalGateway(const LocalGateway&) = delete;
  LocalGateway& operator=(const LocalGateway&) = delete;
  ~LocalGateway() { stop(); }

  // Starts the store; `message` says why when it did not.
  Outcome start(std::string& message) {
    const char* src = std::getenv("KESTRAND_SOURCE_DIR");
    if (src == nullptr) {
      message = "KESTRAND_SOURCE_DIR is not set";
      return Outcome::Failed;
    }
    script_ = std::filesystem::path(src) / "deploy/s3/gateway";
    for (const char* tool : {"/usr/bin/ceph-mon", "/usr/bin/ceph-osd", "/usr/bin/radosgw", "/usr/bin/radosgw-admin"}) {
      if (!std::filesystem::exists(tool)) {
        message = std::string(tool) + " is missing: install radosgw ceph-mon ceph-osd ceph-common (scripts/bootstrap)";
        return Outcome::NotInstalled;
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrand-s3-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      message = "mkdtemp failed";
      return Outcome::Failed;
    }
    root_ = tmpl;
    state_ = root_ / "ceph";
    const auto log = root_ / "gateway.log";
    const int rc = run_script({"/bin/bash", script_.string(), "start", state_.string()}, log);
    if (rc != 0) {
      message = "deploy/s3/gateway start failed (status " + std::to_string(rc) + "):\n" + slurp(log);
      return Outcome::Failed;
    }
    started_ = true;
    std::istringstream env(slurp(state_ / "s3.env"));
    std::map<std::string, std::string> vars;
    for (std::string line; std::getline(env, line);) {
      if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    settings_.endpoint = vars["AWS_ENDPOINT_URL"];
    settings_.region = vars["AWS_REGION"];
    settings_.access_key_id = vars["AWS_ACCESS_KEY_ID"];
    settings_.secret_access_key = vars["AWS_SECRET_ACCESS_KEY"];
    website_suffix_ = vars["S3_WEBSITE_SUFFIX"];
    if (settings_.endpoint.empty() || settings_.secret_access_key.empty()) {
      message = "deploy/s3/gateway wrote no settings";
      return Outcome::Failed;
    }
    return Outcome::Running;
  }

  void stop() {
    if (started_) {
      run_script({"/bin/bash", script_.string(), "stop", state_.string()}, root_ / "gateway.log");
      started_ = false;
      // Reap the daemons that were handed to this process when their parent exited.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (!root_.empty() && std::getenv("KESTRAND_KEEP_S3") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
    root_.clear();
  }

  const S3Settings& settings() const { return settings_; }
  const std::string& website_suffix() const { return website_suffix_; }
  // The gateway's own log, where each request is recorded.
  std::filesystem::path gateway_log() const { return state_ / "log" / "client.rgw.log"; }
  // The environment a child process needs to reach the store.
  std::vector<std::string> environment() const {
    return {"AWS_ENDPOINT_URL=" + settings_.endpoint, "AWS_REGION=" + settings_.region,
            "AWS_ACCESS_KEY_ID=" + settings_.access_key_id, "AWS_SECRET_ACCESS_KEY=" + settings_.secret_access_key};
  }

 private:
  std::filesystem::path script_, root_, state_;
  bool started_ = false;
  S3Settings settings_;
  std::string website_suffix_;
};

// Runs the binary's tests against one gateway started for all of them; exits 77 (a skip to
// CTest) with the reason when the store's programs are not installed.
inline int run_all_tests_with_gateway(int argc, char** argv, LocalGateway*& out) {
  ::testing::InitGoogleTest(&argc, argv);
  static LocalGateway gateway;
  std::string why;
  switch (gateway.start(why)) {
    case LocalGateway::Outcome::NotInstalled:
      std::fprintf(stderr, "SKIPPED: no local S3 store: %s\n", why.c_str());
      return 77;
    case LocalGateway::Outcome::Failed:
      std::fprintf(stderr, "the local S3 store did not start: %s\n", why.c_str());
      gateway.stop();
      return 1;
    case LocalGateway::Outcome::Running:
      break;
  }
  out = &gateway;
  const int rc = RUN_ALL_TESTS();
  gateway.stop();
  return rc;
}

}  // namespace tarnwick::s3::testing
