#pragma once

// Debian's nginx serving a folder with the repository's configuration
// (deploy/nginx/kestrand.conf, included exactly as it stands), for tests.
//
// Each server gets a private prefix folder under the build folder holding its nginx.conf,
// the site file the configuration includes (listen address and root, plus whatever rules a
// test adds, such as failures), its pid file, logs and temporary folders. It listens on a
// free port of 127.0.0.1 found by binding port 0 first (another port is tried if that one
// is taken before nginx binds it), runs in the foreground as a child of the test, and is
// stopped by its pid: SIGQUIT, then SIGKILL for it and its workers if it does not go.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::http::testing {

struct NginxOptions {
  // Directives added to the site file, inside the configuration's server block (before
  // its locations are matched), e.g. "if ($connection_requests = 3) { return 503; }".
  std::string site_extra{};
  // Directives added to the http block after the configuration, e.g. a map.
  std::string http_extra{};
  int workers = 1;
};

// One line of the access log, in the format the harness configures.
struct AccessLogLine {
  std::string method;
  std::string uri;
  int status = 0;
  std::uint64_t body_bytes = 0;   // $body_bytes_sent
  std::uint64_t bytes = 0;        // $bytes_sent: headers and body
  std::uint64_t connection = 0;   // $connection: the connection's serial number
};

namespace detail {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

inline std::expected<std::uint16_t, std::string> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) return std::unexpected("cannot bind a port on 127.0.0.1");
  return ntohs(a.sin_port);
}

inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits up to `limit` for the child to end; true when it did.
inline bool reap(pid_t pid, std::chrono::milliseconds limit, int* wstatus = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (wstatus != nullptr) *wstatus = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace detail

class NginxServer {
 public:
  // Serves `root` on a free port of 127.0.0.1 and returns once nginx accepts connections.
  static std::expected<NginxServer, std::string> start(const std::filesystem::path& root,
                                                       const NginxOptions& options = {}) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = TARNWICK_TEST_TMP_DIR;
    fs::create_directories(base, ec);
    std::string tmpl = (base / "nginx-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("mkdtemp under " + base.string() + " failed");
    NginxServer server;
    server.prefix_ = tmpl;
    std::string last_error;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto port = detail::free_port();
      if (!port) return std::unexpected(port.error());
      auto started = server.launch(fs::absolute(root), *port, options);
      if (started) return server;
      last_error = started.error();
      if (last_error.find("Address already in use") == std::string::npos) break;
    }
    return std::unexpected(last_error);
  }

  NginxServer(NginxServer&& o) noexcept
      : prefix_(std::move(o.prefix_)), pid_(std::exchange(o.pid_, -1)), port_(o.port_) {}
  NginxServer& operator=(NginxServer&& o) noexcept {
    if (this != &o) {
      stop();
      remove_prefix();
      prefix_ = std::move(o.prefix_);
      pid_ = std::exchange(o.pid_, -1);
      port_ = o.port_;
    }
    return *this;
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() {
    stop();
    remove_prefix();
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT/"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::filesystem::path& prefix() const { return prefix_; }
  std::filesystem::path access_log_path() const { return prefix_ / "access.log"; }
  std::string error_log() const { return detail::read_text(prefix_ / "error.log"); }

  // nginx logs a request just after answering it, so a client may be quicker than the log:
  // this waits (up to 5 s) until the log holds at least `at_least` lines, then a moment more
  // for lines still being written.
  std::vector<AccessLogLine> access_log(std::size_t at_least = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<AccessLogLine> lines;
    while (true) {
      lines.clear();
      std::ifstream in(access_log_path());
      AccessLogLine l;
      while (in >> l.method >> l.uri >> l.status >> l.body_bytes >> l.bytes >> l.connection) lines.push_back(l);
      if (lines.size() >= at_least || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return lines.size() == 0 ? lines : read_settled();
  }
  std::vector<AccessLogLine> read_settled() const {
    std::vector<AccessLogLine> lines;
    std::ifstream in(access_log_path());
    AccessLogLine l;
    while (in >> l.method >> l.uri >> l.status >> l.body_bytes >> l.bytes >> l.connection) lines.push_back(l);
    return lines;
  }
  // Empties the access log; nginx keeps appending to the same file.
  void clear_access_log() const { ::truncate(access_log_path().c_str(), 0); }

  // Stops nginx by its pid: SIGQUIT (finish what is in flight, then exit), and after 10 s
  // SIGKILL for the master and its workers. True when it was running and has stopped.
  bool stop() {
    if (pid_ <= 0) return false;
    const pid_t pid = std::exchange(pid_, -1);
    ::kill(pid, SIGQUIT);
    if (detail::reap(pid, std::chrono::seconds(10))) return true;
    // Workers outlive a killed master, so they go first.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    ::kill(pid, SIGKILL);
    detail::reap(pid, std::chrono::seconds(10));
    return true;
  }

 private:
  NginxServer() = default;

  std::expected<void, std::string> launch(const std::filesystem::path& root, std::uint16_t port,
                                          const NginxOptions& options) {
    const std::string p = prefix_.string();
    std::string site = "listen 127.0.0.1:" + std::to_string(port) + ";\nroot \"" + root.string() + "\";\n" +
                       options.site_extra + "\n";
    std::string conf;
    conf += "daemon off;\nmaster_process on;\n";
    conf += "worker_processes " + std::to_string(options.workers) + ";\n";
    // Workers of a root master run as nobody and could not read a private test folder.
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "pid " + p + "/nginx.pid;\nerror_log " + p + "/error.log warn;\n";
    conf += "events { worker_connections 1024; }\n";
    conf += "http {\n";
    conf += "  log_format kestrand_test '$request_method $uri $status $body_bytes_sent $bytes_sent $connection';\n";
    conf += "  access_log " + p + "/access.log kestrand_test;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + p + "/" + t + "_temp;\n";
    conf += "  include " TARNWICK_NGINX_CONF ";\n";
    conf += options.http_extra + "\n}\n";
    if (!detail::write_text(prefix_ / "kestrand-site.conf", site) || !detail::write_text(prefix_ / "nginx.conf", conf))
      return std::unexpected("cannot write the nginx configuration in " + p);

    const char* nginx = std::getenv("NGINX");
    std::string bin = nginx != nullptr ? nginx : "/usr/sbin/nginx";
    const std::string prefix_arg = p + "/", err = p + "/error.log", conf_path = p + "/nginx.conf",
                      out = p + "/stderr.log";
    std::vector<char*> argv{bin.data(),
                            const_cast<char*>("-p"), const_cast<char*>(prefix_arg.c_str()),
                            const_cast<char*>("-e"), const_cast<char*>(err.c_str()),
                            const_cast<char*>("-c"), const_cast<char*>(conf_path.c_str()),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected("cannot run " + bin + ": " + std::strerror(rc));

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int wstatus = 0;
      if (detail::reap(pid, std::chrono::milliseconds(0), &wstatus)) {
        return std::unexpected("nginx exited at start: " + detail::read_text(out) + detail::read_text(err));
      }
      if (detail::accepts(port)) {
        pid_ = pid;
        port_ = port;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = pid;
    stop();
    return std::unexpected("nginx did not accept connections within 20 s: " + detail::read_text(err));
  }

  void remove_prefix() {
    if (prefix_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
    prefix_.clear();
  }

  std::filesystem::path prefix_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::http::testing
