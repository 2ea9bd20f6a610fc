// Bulk fetch of a large DAT: how the bundle loader reads every file of an input.
//
//   dat_fetch [--keep] [--generate-only] DAT
//
// DAT is a cache: when it does not hold a finished benchmark DAT it is written first
// (about 550 MB, 300,000 files of mixed sizes, one in ten compressed), which is not timed.
// Then the file is opened and every file fetched once through for_each_file. --keep holds
// every fetched file in memory, as the bundle does, so that peak memory can be compared
// with the input size.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"

namespace {

using tarnwick::dat::DatDatabase;
using tarnwick::dat::DatResult;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFiles = 300'000;
constexpr std::uint32_t kMasterMapId = 0xBE7C4;  // marks a finished benchmark DAT

struct XorShift {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

// Asset-like content: stretches of noise and of repeated phrases.
void fill(XorShift& rng, std::vector<std::uint8_t>& out, std::size_t n) {
  static const char* phrases[] = {"vertex ", "surface ", "0x0E000002 ", "\x01\x00\x00\x00", "texture ",
                                  "\x00\x00\x80\x3F"};
  out.clear();
  while (out.size() < n) {
    if (rng.below(3) == 0) {
      for (std::uint32_t k = 8 + rng.below(56); k > 0; --k) out.push_back(static_cast<std::uint8_t>(rng.next()));
    } else {
      const char* p = phrases[rng.below(6)];
      const std::size_t len = std::max<std::size_t>(std::strlen(p), 4);  // two phrases hold zero bytes
      out.insert(out.end(), p, p + len);
    }
  }
  out.resize(n);
}

std::size_t pick_size(XorShift& rng) {
  const std::uint32_t r = rng.below(100);
  if (r < 70) return 64 + rng.below(960);
  if (r < 95) return 1024 + rng.below(3072);
  return 8192 + rng.below(16384);
}

bool cached(const std::string& path) {
  auto db = DatDatabase::new_(path);
  return db && db->header().master_map_id == kMasterMapId && db->files().size() == kFiles;
}

int generate(const std::string& path) {
  const auto start = Clock::now();
  tarnwick::worldgen::DatWriterOptions opt;
  opt.header.block_size = 1024;
  opt.header.master_map_id = 0;  // set once the file is complete
  auto w = tarnwick::worldgen::DatWriter::create(path, opt);
  if (!w) {
    fmt::print(stderr, "{}\n", w.error());
    return 1;
  }
  XorShift rng{0x9E3779B97F4A7C15ull};
  std::vector<std::uint8_t> buf;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    fill(rng, buf, pick_size(rng));
    total += buf.size();
    const std::uint32_t id = (i * 2654435761u) ^ 0x0E000000u;  // distinct, scattered ids
    auto e = w->add_file(id, buf, {.compress = i % 10 == 0});
    if (!e) {
      fmt::print(stderr, "{}\n", e.error());
      return 1;
    }
  }
  auto done = w->finish();
  if (!done) {
    fmt::print(stderr, "{}\n", done.error());
    return 1;
  }
  // Mark it finished: master_map_id is the thirteenth header field.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(tarnwick::worldgen::kDatHeaderOffset + 12 * 4);
    const std::uint32_t mark = kMasterMapId;
    f.write(reinterpret_cast<const char*>(&mark), 4);
  }
  fmt::print(stderr, "wrote {}: {} files, {:.0f} MB of content, {:.0f} MB on disk, in {:.1f} s\n", path, kFiles,
             total / 1e6, done->file_size / 1e6, std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

std::uint64_t rss_file_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false, generate_only = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") keep = true;
    else if (a == "--generate-only") generate_only = true;
    else path = a;
  }
  if (path.empty()) {
    fmt::print(stderr, "usage: dat_fetch [--keep] [--generate-only] DAT\n");
    return 2;
  }
  if (!cached(path)) {
    if (int rc = generate(path); rc != 0) return rc;
  }
  if (generate_only) return 0;

  const auto t0 = Clock::now();
  auto db = DatDatabase::new_(path);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().display());
    return 1;
  }
  const auto t1 = Clock::now();
  std::vector<std::vector<std::uint8_t>> kept;
  if (keep) kept.reserve(db->files().size());
  std::uint64_t bytes = 0, files = 0, rss_file_max = 0;
  int failures = 0;
  auto walked = db->for_each_file([&](std::uint32_t id, DatResult<std::vector<std::uint8_t>>&& r) {
    if (!r) {
      fmt::print(stderr, "read {:#x}: {}\n", id, r.error().display());
      ++failures;
      return DatDatabase::Visit::Stop;
    }
    bytes += r->size();
    if (++files % 8192 == 0) rss_file_max = std::max(rss_file_max, rss_file_kb());
    if (keep) kept.push_back(std::move(*r));
    return DatDatabase::Visit::Continue;
  });
  const auto t2 = Clock::now();
  if (!walked || failures != 0) return 1;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double open_s = std::chrono::duration<double>(t1 - t0).count();
  const double fetch_s = std::chrono::duration<double>(t2 - t1).count();
  fmt::print("open {:.3f} s ({} entries); fetch {:.3f} s: {} files, {:.0f} MB out, {:.0f} MB/s of DAT, "
             "{:.0f} files/s; mapped pages resident at most {:.0f} MB; peak RSS {:.0f} MB{}\n",
             open_s, db->files().size(), fetch_s, files, bytes / 1e6, db->file_length() / 1e6 / fetch_s,
             files / fetch_s, rss_file_max / 1e3, ru.ru_maxrss / 1e3, keep ? " (all files kept)" : "");
  return 0;
}
