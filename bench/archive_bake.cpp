// The same resources as three DAT files and as one RPK archive, for baking them side by
// side (bench/archive_bake.sh), and the floor of loading the archive.
//
//   archive_bake prepare DIR [--resources N]
//       writes DIR/client_portal.dat, client_cell_1.dat, client_local_English.dat and
//       DIR/bundle.rpk, the archive made by RpkStreamWriter from the DAT files' contents in
//       key order, as a bake writes one. Kept when DIR/stamp names the same N.
//   archive_bake floor ARCHIVE
//       the least a load of the archive must do: read the whole file with plain sequential
//       reads and decode every compressed payload with one zstd context into one reused
//       buffer; prints the seconds it took.
//
// The resources: 60% "eor/portal", 30% "eor/cell", 10% "eor/local"; 70% under 2 KB, 27% up
// to 16 KB, 3% up to 128 KB; 60% text-like (stored compressed in the archive), 40% noise.

#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"
#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "archive_bake: {}\n", what);
  std::exit(1);
}

std::size_t pick_size(std::mt19937_64& rng) {
  const auto r = rng() % 100;
  if (r < 70) return 16 + rng() % 2048;
  if (r < 97) return 2048 + rng() % (14 * 1024);
  return 16 * 1024 + rng() % (112 * 1024);
}

void fill(std::vector<std::uint8_t>& out, std::size_t n, bool text, std::mt19937_64& rng) {
  static constexpr std::string_view words[] = {"vertex ",  "surface ", "texture ",   "palette ", "frame ",
                                               "polygon ", "portal ",  "landblock ", "0x0600 ",  "sphere "};
  out.resize(n);
  std::size_t i = 0;
  while (i < n) {
    if (!text) {
      out[i++] = static_cast<std::uint8_t>(rng());
      continue;
    }
    const std::string_view w = words[rng() % std::size(words)];
    const std::size_t k = std::min(w.size(), n - i);
    std::memcpy(out.data() + i, w.data(), k);
    i += k;
  }
}

int prepare(const fs::path& dir, std::size_t resources) {
  const std::string stamp = fmt::format("archive_bake 1 resources {}", resources);
  {
    std::ifstream in(dir / "stamp");
    std::string line;
    if (in && std::getline(in, line) && line == stamp) return 0;
  }
  fs::create_directories(dir);
  fs::remove(dir / "stamp");
  const auto t0 = Clock::now();
  struct Dat {
    const char* file;
    const char* label;
    std::size_t share;  // of ten
  };
  const Dat dats[] = {{"client_portal.dat", "eor/portal", 6},
                      {"client_cell_1.dat", "eor/cell", 3},
                      {"client_local_English.dat", "eor/local", 1}};
  std::mt19937_64 rng(20261217);
  std::vector<std::uint8_t> buf;
  std::uint64_t content = 0;
  for (const auto& d : dats) {
    tarnwick::worldgen::DatWriterOptions opt;
    opt.header.block_size = 1024;
    opt.header.master_map_id = 7;
    auto w = tarnwick::worldgen::DatWriter::create(dir / d.file, opt);
    if (!w) die(w.error());
    const std::size_t n = resources * d.share / 10;
    for (std::size_t i = 0; i < n; ++i) {
      fill(buf, pick_size(rng), rng() % 10 < 6, rng);
      content += buf.size();
      if (auto e = w->add_file(static_cast<std::uint32_t>(0x01000000u + i * 3), buf); !e) die(e.error());
    }
    if (auto f = w->finish(); !f) die(f.error());
  }
  // The archive from what the DATs hold, labels in byte order and ids ascending: the
  // order in which a bake adds a bundle's resources.
  auto writer = tarnwick::dat::RpkStreamWriter::create(dir / "bundle.rpk");
  if (!writer) die(writer.error().display());
  for (const char* label : {"eor/cell", "eor/local", "eor/portal"}) {
    const Dat& d = *std::find_if(std::begin(dats), std::end(dats),
                                 [&](const Dat& x) { return x.label == std::string_view(label); });
    auto db = tarnwick::dat::DatDatabase::new_(dir / d.file);
    if (!db) die(db.error().display());
    std::vector<std::uint32_t> ids;
    for (const auto& [id, entry] : db->files()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const std::uint32_t id : ids) {
      auto bytes = db->get_file(id);
      if (!bytes) die(bytes.error().display());
      if (auto r = writer->add(label, id, 0, *bytes); !r) die(r.error().display());
    }
  }
  if (auto r = std::move(*writer).finish(); !r) die(r.error().display());
  std::ofstream(dir / "stamp") << stamp << "\n";
  fmt::print(stderr,
             "archive_bake: wrote {} resources, {:.0f} MB of content; archive {:.0f} MB; in {:.1f} s\n",
             resources, content / 1e6, fs::file_size(dir / "bundle.rpk") / 1e6,
             std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

int floor(const fs::path& archive) {
  // The file in memory first, untimed, for the decoding half.
  std::vector<std::uint8_t> file(fs::file_size(archive));
  {
    std::ifstream in(archive, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size())))
      die("read");
  }
  // Plain reads of 1 MiB, front to back, into one buffer.
  const auto t0 = Clock::now();
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open the archive");
  std::vector<std::uint8_t> chunk(1u << 20);
  std::uint64_t read_bytes = 0;
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;)
    read_bytes += static_cast<std::uint64_t>(n);
  ::close(fd);
  const auto t1 = Clock::now();

  // Every compressed payload decoded with one context into one buffer.
  using tarnwick::common::load_u32;
  const std::uint32_t count = load_u32(file.data() + 8);
  std::uint64_t index;
  std::memcpy(&index, file.data() + 12, 8);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> out;
  std::uint64_t produced = 0, checksum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = file.data() + index + 60ull * i;
    std::uint64_t offset;
    std::memcpy(&offset, e + 40, 8);
    const std::uint32_t size = load_u32(e + 48), comp_size = load_u32(e + 52);
    if ((e[56] & 1) == 0) {
      produced += comp_size;
      continue;
    }
    if (out.size() < size) out.resize(size);
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), size, file.data() + offset, comp_size);
    if (ZSTD_isError(n) || n != size) die("a payload does not decode");
    produced += n;
    checksum += out[n / 2];
  }
  ZSTD_freeDCtx(dctx);
  const auto t2 = Clock::now();
  const double read_s = std::chrono::duration<double>(t1 - t0).count();
  const double zstd_s = std::chrono::duration<double>(t2 - t1).count();
  fmt::print("floor {:.3f} s: read {:.3f} s ({:.0f} MB), zstd {:.3f} s ({} entries, {:.0f} MB out) [{}]\n",
             read_s + zstd_s, read_s, read_bytes / 1e6, zstd_s, count, produced / 1e6, checksum % 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "prepare") {
    std::size_t resources = 60'000;
    if (args.size() == 4 && args[2] == "--resources") resources = std::strtoull(argv[4], nullptr, 10);
    return prepare(std::string(args[1]), resources);
  }
  if (args.size() == 2 && args[0] == "floor") return floor(std::string(args[1]));
  fmt::print(stderr, "usage: archive_bake prepare DIR [--resources N] | archive_bake floor ARCHIVE\n");
  return 2;
}
