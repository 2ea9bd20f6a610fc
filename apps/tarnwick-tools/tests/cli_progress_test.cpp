// Progress on a terminal: run under a pseudo-terminal (glibc's openpty, no outside tool),
// the binary draws one self-updating line per step on standard error and erases it; in a
// pipe or a file it prints nothing but its usual lines.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "progress.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace kestrand {
namespace {

namespace fs = std::filesystem;
namespace wg = tarnwick::worldgen;
using testing::HasSubstr;
using testing_support::child_environment;
using testing_support::read_file;
using testing_support::run_kestrand;
using testing_support::RunResult;
using testing_support::ScratchDir;

// The width given to the pseudo-terminal. The terminal test checks that every drawn line is
// shorter than this.
constexpr unsigned short kColumns = 60;

// Runs kestrand with standard error on a terminal of kColumns columns; `err` is everything
// the terminal received, standard output goes to a file.
RunResult run_on_terminal(const fs::path& cwd, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  RunResult result;
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = kColumns;
  // openpty sets the window size on the new pair, so the child finds 60 columns when it asks its
  // terminal.
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty failed";
    return result;
  }
  const char* bin = std::getenv("KESTRAND_BIN");
  const auto out_file = cwd / ".stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to a file and standard error to the slave end. Both pty descriptors are
  // closed in the child after the dup, so only the child's standard error keeps the slave open.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, slave);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto child_env = child_environment(env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin, &actions, nullptr, argv.data(), child_env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    return result;
  }
  // Read until the last holder of the terminal's other end is gone (EIO on Linux).
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(master);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = read_file(out_file);
  fs::remove(out_file);
  return result;
}

class Progress : public testing::Test {
 protected:
  // One generated world is built for the whole suite and shared by every test. Each bake writes
  // into a named output directory beside it.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    auto report = wg::write_world(wg::build_world(wg::WorldScale::Tiny, 5), scratch_->path() / "world");
    ASSERT_TRUE(report.has_value()) << report.error();
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // Bakes the generated world's portal, cell and local DATs, as manifest version 2 unless a test
  // asks otherwise.
  static std::vector<std::string> bake_args(const std::string& out, const std::string& version = "2") {
    const auto in = scratch_->path() / "world";
    return {"--eor-portal",       (in / "client_portal.dat").string(),
            "--eor-cell",         (in / "client_cell_1.dat").string(),
            "--eor-local",        (in / "client_local_English.dat").string(),
            "--manifest-version", version,
            "--output",           out};
  }
  static const fs::path& dir() { return scratch_->path(); }
  static inline ScratchDir* scratch_ = nullptr;
};

TEST_F(Progress, TerminalShowsEachStepAndErasesIt) {
  // Version 2 runs two more steps, links and catalogs, so its list of expected step lines is
  // longer.
  for (const std::string version : {"1", "2"}) {
    const std::string out = "tty-v" + version;
    const auto r = run_on_terminal(dir(), bake_args(out, version), {"TERM=xterm"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output is untouched: its two lines and nothing else.
    EXPECT_THAT(r.out,
                testing::StartsWith("kestrand: starting (manifest v" + version + ")...\nkestrand: done"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);

    std::vector<std::string> steps = {"load", "shards", "boot pack"};
    if (version == "2") steps.insert(steps.end(), {"links", "catalogs"});
    // Each step's line must begin with a carriage return, so it redraws over the previous line
    // instead of starting a new one.
    for (const auto& step : steps) EXPECT_THAT(r.err, HasSubstr("\r" + step + ": ")) << version;
    EXPECT_THAT(r.err, testing::ContainsRegex("load: [0-9,]+ files, [0-9]+\\.[0-9] MB read"));
    EXPECT_THAT(r.err, testing::ContainsRegex("shards: [0-9,]+/[0-9,]+ \\([0-9]+%\\)"));
    // Every line is redrawn in place and never wraps; the last thing written erases it.
    EXPECT_EQ(r.err.find('\n'), std::string::npos);
    EXPECT_THAT(r.err, testing::EndsWith("\r\x1b[K"));
    std::size_t from = 0;
    // Each carriage return starts a drawn line, and the next erase sequence ends it. The text
    // between must stay under kColumns, so the terminal never wraps and the return goes back to
    // the same row. Setting `from` to `end` makes the next search start after this line.
    while ((from = r.err.find('\r', from)) != std::string::npos) {
      const auto end = r.err.find("\x1b[K", from);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LT(end - from - 1, kColumns) << r.err.substr(from + 1, end - from - 1);
      from = end;
    }
  }
}

TEST_F(Progress, NothingWhereItIsNotWanted) {
  struct Case {
    std::string name;
    bool terminal;
    std::vector<std::string> env;
  };
  // KESTRAND_PROGRESS is matched without regard to case, so NEVER turns drawing off. TERM=dumb
  // turns it off even on a terminal, and a file with no setting gets nothing.
  const Case cases[] = {
      {"file, auto", false, {}},
      {"file, never", false, {"KESTRAND_PROGRESS=never"}},
      {"terminal, never", true, {"TERM=xterm", "KESTRAND_PROGRESS=NEVER"}},
      {"dumb terminal", true, {"TERM=dumb"}},
  };
  for (const auto& c : cases) {
    const std::string out = "quiet";
    const auto r = c.terminal ? run_on_terminal(dir(), bake_args(out), c.env)
                              : run_kestrand(dir(), bake_args(out), "", c.env);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.name;
  }
}

TEST_F(Progress, AlwaysDrawsIntoAFile) {
  // "always" draws progress even though standard error here is a file.
  const auto r = run_kestrand(dir(), bake_args("always"), "", {"KESTRAND_PROGRESS=always"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("\rshards: "));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

TEST_F(Progress, ErrorLineStartsOnACleanLine) {
  // The cell DAT is damaged: loading stops with the load line still on screen.
  const auto in = dir() / "world";
  fs::copy_file(in / "client_cell_1.dat", dir() / "short_cell.dat", fs::copy_options::overwrite_existing);
  // Cutting the cell DAT to half its size makes loading fail partway, while the load line is still
  // drawn.
  fs::resize_file(dir() / "short_cell.dat", fs::file_size(in / "client_cell_1.dat") / 2);
  const auto r = run_on_terminal(dir(),
                                 {"--eor-portal", (in / "client_portal.dat").string(), "--eor-cell",
                                  (dir() / "short_cell.dat").string(), "--output", "damaged"},
                                 {"TERM=xterm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("\rload: "));
  const auto erased = r.err.rfind("\r\x1b[K");
  ASSERT_NE(erased, std::string::npos) << r.err;
  // "\r\x1b[K" is four bytes, so the text after it must begin with the error, which then starts at
  // the first column.
  EXPECT_THAT(r.err.substr(erased + 4), testing::StartsWith("Error: ")) << r.err;
}

TEST(ProgressLine, CountsRateAndTimeLeft) {
  struct Case {
    const char* name;
    std::uint64_t done, total, bytes;
    double elapsed;
    const char* line;
  };
  // 120,000 in 3.0 s gives 40,000/s, and the remaining 480,000 take 12 s, shown as 0:12. 1 in 1.0
  // s leaves 99,999 s, shown as 27:46:39. The rate 999/4000 ≈ 0.25 is shown as 0/s, yet the last
  // item still takes about 4 s, so the time left uses the unrounded rate. Percentages round down:
  // 999/1,000 shows 99%. 3 in 0.5 s gives 6/s.
  const Case cases[] = {
      {"load", 0, 0, 0, 0.0, "load: 0 files, 0.0 MB read"},
      {"load", 1234567, 0, 1850000000, 9.0, "load: 1,234,567 files, 1850.0 MB read"},
      {"shards", 0, 600000, 0, 0.0, "shards: 0/600,000 (0%)"},
      {"shards", 1000, 600000, 0, 0.2, "shards: 1,000/600,000 (0%)"},  // too early for a rate
      {"shards", 120000, 600000, 0, 3.0, "shards: 120,000/600,000 (20%), 40,000/s, 0:12 left"},
      {"links", 999, 1000, 0, 4000.0, "links: 999/1,000 (99%), 0/s, 0:04 left"},
      {"links", 1, 100000, 0, 1.0, "links: 1/100,000 (0%), 1/s, 27:46:39 left"},
      {"catalogs", 3, 3, 0, 0.5, "catalogs: 3/3 (100%), 6/s, 0:00 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_line(c.name, c.done, c.total, c.bytes, c.elapsed), c.line);
  }
}

}  // namespace
}  // namespace kestrand
