// Re-baking into a tree that someone else has touched, that is being read, or whose last
// bake was killed: nothing outside the tree changes, readers only ever see whole files of
// one bake or the other, and the next bake gives the tree of a fresh bake.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bake/output_tree.hpp"
#include "bake_world.hpp"
#include "cli_run.hpp"

namespace kestrand::testing_support {
namespace {

namespace fs = std::filesystem;

// manifest.json differs between two bakes of the same input only in its time stamp.
std::string without_time_stamp(const std::string& manifest) {
  // Compiled once. `"generated_at": "anything"` becomes `"generated_at": "-"`, so two manifests
  // that differ only in their stamp compare equal.
  static const std::regex stamp("\"generated_at\": \"[^\"]*\"");
  return std::regex_replace(manifest, stamp, "\"generated_at\": \"-\"");
}

// Every entry below `dir` by relative path: its kind and its bytes or link text. Links are
// never followed.
using Snapshot = std::map<std::string, std::string>;
// Keys are relative paths, and values say what the entry is. Only the top-level manifest.json has
// its stamp removed. With with_mtimes each value also ends in "@sec.nsec" from lstat, so a rewrite
// with unchanged bytes still shows. The iterator does not descend through directory links, because
// no options are passed.
Snapshot snapshot(const fs::path& dir, bool with_mtimes = false) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    // symlink_status, so a link is described as a link and its target is never read.
    const auto st = it->symlink_status();
    std::string desc;
    if (fs::is_symlink(st)) {
      desc = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      desc = "folder";
    } else if (fs::is_regular_file(st)) {
      desc = "file " +
             (rel == "manifest.json" ? without_time_stamp(read_file(it->path())) : read_file(it->path()));
    } else {
      // A FIFO or other special file lands here, so one left in the tree differs from the fresh
      // snapshot.
      desc = "other";
    }
    if (with_mtimes) {
      // lstat gives the entry's own time, not the time of what a link points at. Its return value
      // is ignored.
      struct stat s {};
      ::lstat(it->path().c_str(), &s);
      desc += " @" + std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec);
    }
    out[rel] = desc;
  }
  return out;
}

// Full paths of every entry below dir whose file name is a temporary name. A finished bake should
// leave none.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (OutputTree::is_temporary_name(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}


class RebakeTest : public ::testing::Test {
 protected:
  // World "a" and its patched twin "b" are written as inputs. "a" is baked into fresh-a, which
  // every test compares against.
  void SetUp() override {
    world_ = SmallWorld::make();
    fs::create_directories(dir() / "a");
    world_.write(dir() / "a");
    fs::create_directories(dir() / "b");
    patched(world_).write(dir() / "b");
    ASSERT_EQ(bake("a", "fresh-a").status, 0);
  }
  const fs::path& dir() const { return scratch_.path(); }
  fs::path out() const { return dir() / "out"; }
  // The input paths are relative, so they resolve against the folder the run starts in. The tests
  // use dir(), and bake_killed_at changes into it.
  std::vector<std::string> args(const std::string& world, const std::string& output) const {
    return {"--eor-portal", world + "/portal.dat", "--eor-cell", world + "/cell.dat",
            "--eor-local",  world + "/local.dat",  "--output",   output};
  }
  RunResult bake(const std::string& world, const std::string& output) const {
    return run_kestrand(dir(), args(world, output));
  }
  // Relative path of the shard that the convention link of eor/portal:0x02000001 names.
  std::string some_shard() const {
    // The link text has the form "../ab/ab….bin". Dropping the leading "../" and prefixing
    // "shards/" gives "shards/ab/ab….bin", the shard's path from the tree root.
    const auto target = fs::read_symlink(dir() / "fresh-a" / "shards" / "eor-portal" / "0x02000001.bin");
    return "shards/" + target.string().substr(3);
  }

  ScratchDir scratch_;
  SmallWorld world_;
};

TEST_F(RebakeTest, LinksPlantedAtOwnedPathsNeverLeadOutside) {
  // What the planted links point at: a file and a folder outside the tree.
  const fs::path outside = dir() / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file") << "outside file";
  std::ofstream(outside / "folder" / "inside") << "outside folder's file";
  const std::string shard = some_shard();
  const std::string prefix = fs::path(shard).parent_path().string();
  struct Case {
    std::string path;
    bool to_folder;
  };
  // Owned paths of every sort: a shard, its prefix folder, shard and manifest folders, a
  // convention link, boot.rpk, catalogs, manifest.json, and names of the kind a killed bake leaves
  // behind.
  const std::vector<Case> cases = {
      {shard, false},
      {prefix, true},
      {"shards/eor-cell", true},
      {"shards/eor-portal/0x02000001.bin", false},
      {"shards", true},
      {"boot.rpk", false},
      {"manifest/eor-portal.bin", false},
      {"manifest", true},
      {"manifest.json", false},
      {".boot.rpk.tmp-4242", false},
      {"manifest/.eor-cell.bin.tmp-77", false},
  };
  const Snapshot fresh = snapshot(dir() / "fresh-a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts from a complete bake in out. The path is then swapped for a link to the
    // outside file or folder.
    fs::remove_all(out());
    ASSERT_EQ(bake("a", "out").status, 0);
    // The old entry has to go first, because create_symlink fails when the path exists.
    fs::remove_all(out() / c.path);
    fs::create_symlink(c.to_folder ? outside / "folder" : outside / "file", out() / c.path);
    // With times, so even a rewrite of the outside bytes with the same content is caught.
    const Snapshot before = snapshot(outside, true);

    const auto run = bake("a", "out");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(snapshot(outside, true), before);
    // Equal to the fresh tree means the planted link is gone, its entry is rebuilt as the right
    // kind, and no temporary remains.
    EXPECT_EQ(snapshot(out()), fresh);
  }
}

TEST_F(RebakeTest, WrongKindsAtOwnedPathsAreMadeAnewButForeignFoldersAreRefused) {
  const std::string shard = some_shard();
  const std::string prefix = fs::path(shard).parent_path().string();
  auto file = [](const fs::path& p) { std::ofstream(p) << "stray"; };
  auto empty_folder = [](const fs::path& p) { fs::create_directories(p); };
  // ASSERT is allowed here because the lambda returns void. A failed mkfifo stops only the lambda.
  auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); };
  auto full_folder = [](const fs::path& p) {
    fs::create_directories(p);
    std::ofstream(p / "theirs") << "keep";
  };
  struct Case {
    std::string path;
    std::function<void(const fs::path&)> plant;
    bool refused;
  };
  // Files and pipes where folders belong, and empty folders where files belong, must be rebuilt.
  // Every non-empty folder case must be refused.
  const std::vector<Case> cases = {
      {"shards", file, false},
      {prefix, file, false},
      {"manifest", pipe, false},
      {shard, pipe, false},
      {shard, empty_folder, false},
      {"boot.rpk", empty_folder, false},
      {"shards/eor-local/0x21000001.bin", empty_folder, false},
      {"manifest.json", empty_folder, false},
      {"manifest/eor-cell.bin", full_folder, true},
      {shard, full_folder, true},
      {"shards/eor-local/0x21000001.bin", full_folder, true},
  };
  const Snapshot fresh = snapshot(dir() / "fresh-a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(out());
    ASSERT_EQ(bake("a", "out").status, 0);
    fs::remove_all(out() / c.path);
    c.plant(out() / c.path);

    const auto run = bake("a", "out");
    if (!c.refused) {
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(snapshot(out()), fresh);
      continue;
    }
    // Exit status 1 and an exact message. The path is quoted inside the quoted message, so its
    // quotes arrive as \\\".
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: Validation(\"replace \\\"out/" + c.path +
                  "\\\": it is a folder that is not empty, and the bake removes no folder's contents\")\n");
    // The refused folder keeps its foreign file.
    EXPECT_EQ(read_file(out() / c.path / "theirs"), "keep");
  }
}

// A reader fetches boot.rpk, the catalogs, manifest.json and files through convention
// links over and over while two worlds are baked into the tree by turns: every read must
// be the whole content of that path in one of the two bakes.
TEST_F(RebakeTest, ReadersSeeWholeFilesOfOneBakeWhileTheTreeIsRebaked) {
  // The reference for world "b". Every read must match fresh-a or fresh-b.
  ASSERT_EQ(bake("b", "fresh-b").status, 0);
  std::vector<std::string> paths = {"boot.rpk", "manifest.json", "manifest/eor-cell.bin",
                                    "manifest/eor-local.bin", "manifest/eor-portal.bin"};
  for (const auto& [id, bytes] : world_.portal) {
    char name[64];
    // Each portal id in the form the convention links use, eight upper-case hex digits. Id 1 gives
    // "shards/eor-portal/0x00000001.bin".
    std::snprintf(name, sizeof name, "shards/eor-portal/0x%08X.bin", id);
    paths.emplace_back(name);
  }
  std::map<std::string, std::pair<std::string, std::string>> expected;
  for (const auto& p : paths) {
    auto a = read_file(dir() / "fresh-a" / p), b = read_file(dir() / "fresh-b" / p);
    if (p == "manifest.json") a = without_time_stamp(a), b = without_time_stamp(b);
    expected[p] = {a, b};
  }
  // The two worlds must differ in these files, or a bake of "b" over "a" would not change what
  // readers see.
  ASSERT_NE(expected["boot.rpk"].first, expected["boot.rpk"].second);
  ASSERT_NE(expected["manifest/eor-portal.bin"].first, expected["manifest/eor-portal.bin"].second);

  // The reader starts on a complete tree, so a missing path later can only come from a rebake.
  ASSERT_EQ(bake("a", "out").status, 0);
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  // Written only by the reader thread and read only after join.
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& p : paths) {
        // Opening follows the convention links, so a link read yields the shard's bytes. Failing
        // to open means the path was briefly absent.
        std::ifstream in(out() / p, std::ios::binary);
        if (!in) {
          bad.push_back(p + ": missing");
          continue;
        }
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (p == "manifest.json") got = without_time_stamp(got);
        const auto& [a, b] = expected.at(p);
        // Neither bake's bytes means a torn file or a mix of two bakes.
        if (got != a && got != b)
          bad.push_back(p + ": " + std::to_string(got.size()) + " bytes of neither bake");
        ++reads;
      }
    }
  });
  for (int round = 0; round < 6; ++round) {
    // Rounds alternate b, a, b, a, b, a, so the tree changes six times and ends on "a".
    const auto run = bake(round % 2 == 0 ? "b" : "a", "out");
    EXPECT_EQ(run.status, 0) << run.err;
  }
  done = true;
  reader.join();
  // Proves the reader got through at least one read while the bakes ran.
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first: " << bad.front();
}

// Runs kestrand under ptrace and kills it with SIGKILL at the first system call that
// `at` picks: a moment in the middle of the bake, reached the same way on every run.
struct Syscall {
  // Each system call gives one stop at entry and one at exit, told apart by this flag.
  bool entry;  // at entry (the call has not happened) or at exit (it has)
  // Taken from orig_rax at the entry stop and carried over to the matching exit stop.
  long nr;
  // rdi, rsi, rdx and r10, the first four system call arguments on x86-64.
  unsigned long long args[4];
  // rax, which holds the return value only at the exit stop.
  long long result;  // at exit
  pid_t pid;
  // Reads a NUL-terminated string from the traced process one word at a time. It stops at the NUL,
  // at a failed read, or past 4096 characters.
  std::string path_arg(int i) const {
    std::string s;
    for (unsigned long long addr = args[i];; addr += sizeof(long)) {
      // PEEKDATA returns the word itself, so -1 may be data. Only errno tells a failed read apart.
      errno = 0;
      const long word = ::ptrace(PTRACE_PEEKDATA, pid, addr, nullptr);
      if (errno != 0) return s;
      const char* c = reinterpret_cast<const char*>(&word);
      for (std::size_t k = 0; k < sizeof(long); ++k) {
        if (c[k] == '\0' || s.size() > 4096) return s;
        s.push_back(c[k]);
      }
    }
  }
};

// True only if `at` picked a call and the bake was killed there. False if KESTRAND_BIN is unset or
// the bake ended first.
bool bake_killed_at(const fs::path& cwd, const std::vector<std::string>& args,
                    const std::function<bool(const Syscall&)>& at) {
  const char* bin = std::getenv("KESTRAND_BIN");
  if (bin == nullptr) return false;
  // execv takes non-const char pointers but does not change the strings. The vector is built
  // before fork.
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child, output is silenced, then it changes into cwd and asks to be traced. The exec
  // that follows stops it, and the parent waits for that stop.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // stopped at exec
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  // entry flips on every system call stop. This relies on entry and exit stops strictly
  // alternating.
  bool entry = true, fired = false;
  long nr = -1;
  while (true) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    if (::waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
    // Other stops are resumed by the next PTRACE_SYSCALL without passing their signal on.
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    user_regs_struct regs{};
    ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    if (entry) nr = static_cast<long>(regs.orig_rax);
    const Syscall call{
        entry, nr, {regs.rdi, regs.rsi, regs.rdx, regs.r10}, static_cast<long long>(regs.rax), pid};
    entry = !entry;
    // SIGKILL cannot be caught, so the bake gets no chance to tidy up. That is the state the next
    // bake must repair.
    if (at(call)) {
      fired = true;
      ::kill(pid, SIGKILL);
      // Reaps the child until it is gone, so no stopped process is left behind.
      while (::waitpid(pid, &status, 0) >= 0 && !WIFSIGNALED(status) && !WIFEXITED(status)) {
      }
      break;
    }
  }
  return fired;
}

TEST_F(RebakeTest, BakeKilledAtAnyMomentIsCompletedByTheNextBake) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the syscall tracer reads x86-64 registers";
#endif
  // Counts calls of one kind (after a start condition, if any) and picks the n-th.
  struct Moment {
    const char* name;
    std::function<std::function<bool(const Syscall&)>()> make;
  };
  // Returns a maker rather than a predicate. Each make() gives a fresh count of zero, and the
  // count rises only on matches. For example, n = 3 fires at the third matching call.
  auto nth = [](std::function<bool(const Syscall&)> match, int n) {
    return [match, n] {
      return [match, n, seen = 0](const Syscall& c) mutable { return match(c) && ++seen == n; };
    };
  };
  auto opened = [](const std::string& prefix) {
    return [prefix](const Syscall& c) {
      // Exit stop of a successful openat whose path, the second argument, starts with prefix.
      return !c.entry && c.nr == SYS_openat && c.result >= 0 && c.path_arg(1).starts_with(prefix);
    };
  };
  // The k-th write after a file whose name begins with `prefix` was opened.
  auto write_into = [opened](const std::string& prefix, int k) {
    return [opened, prefix, k] {
      // started latches at the first matching open. After that every write entry counts, whatever
      // its file, and the k-th kills the bake before that write happens.
      return [is_open = opened(prefix), k, started = false, seen = 0](const Syscall& c) mutable {
        if (!started) started = is_open(c);
        return started && c.entry && c.nr == SYS_write && ++seen == k;
      };
    };
  };
  // Complete under its temporary name, not yet renamed into place.
  auto before_rename_to = [nth](const std::string& name) {
    return nth(
        [name](const Syscall& c) {
          // The fourth argument of renameat and renameat2 is the new name. It is compared exactly,
          // so the bake must pass the bare name relative to a folder handle.
          return c.entry && (c.nr == SYS_renameat || c.nr == SYS_renameat2) && c.path_arg(3) == name;
        },
        1);
  };
  auto created_exclusively = [](const Syscall& c) {
    // O_EXCL in the flags argument and a non-negative result: a new file was just created.
    return !c.entry && c.nr == SYS_openat && (c.args[2] & O_EXCL) && c.result >= 0;
  };
  const std::vector<Moment> moments = {
      {"a shard created, nothing written to it yet", nth(created_exclusively, 10)},
      {"a prefix folder about to be made",
       nth([](const Syscall& c) { return c.entry && c.nr == SYS_mkdirat; }, 3)},
      {"boot.rpk's placeholder header written, its entries not", write_into(".boot.rpk.tmp-", 2)},
      {"boot.rpk with about half its entries", write_into(".boot.rpk.tmp-", 12)},
      {"boot.rpk complete", before_rename_to("boot.rpk")},
      {"a convention link made, others not",
       nth([](const Syscall& c) { return c.entry && c.nr == SYS_symlinkat; }, 5)},
      {"a catalog created, nothing written to it yet", write_into(".eor-local.bin.tmp-", 1)},
      {"a catalog's rows written, the rest not", write_into(".eor-local.bin.tmp-", 2)},
      {"the last catalog complete", before_rename_to("eor-portal.bin")},
      {"manifest.json complete", before_rename_to("manifest.json")},
  };
  const Snapshot fresh = snapshot(dir() / "fresh-a");
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    fs::remove_all(out());
    // make() gives this moment a fresh predicate, so counts never carry over from the previous
    // moment.
    ASSERT_TRUE(bake_killed_at(dir(), args("a", "out"), m.make())) << "the bake ended before that moment";
    // Every chosen moment comes before manifest.json is renamed into place, so a killed bake never
    // leaves one.
    EXPECT_FALSE(fs::exists(out() / "manifest.json"));
    const auto run = bake("a", "out");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(snapshot(out()), fresh);
    // The next bake must also remove the killed bake's temporaries.
    EXPECT_EQ(temporaries_in(out()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrand::testing_support
