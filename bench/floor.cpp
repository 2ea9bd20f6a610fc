// The floor of a v2 bake: the work no bake of these inputs can skip, and nothing else.
// It reads every file of the given DATs, hashes each with SHA-256, writes each distinct
// content once as "shards/{prefix2}/{sha256 prefix}.bin" and gives every resource its
// link "shards/{slug}/0x{id:08X}.bin" — the same tree of shards and links a v2 bake makes
// — without keeping the resources, parsing any record, writing a boot pack, catalogs or a
// manifest. A bake's time over this program's is what its other work costs.
//
//   floor --output DIR  PORTAL.dat [CELL.dat [LOCAL.dat]]
//   floor --extract DIR PORTAL.dat [CELL.dat [LOCAL.dat]]
//
// --extract writes every resource as a plain file "DIR/{slug}/0x{id:08X}.bin" instead, the
// input the peer tools of the benchmark store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/common/io.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace {

namespace dat = tarnwick::dat;
namespace mf = tarnwick::manifest;

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

[[noreturn]] void die(const std::string& what, int code) { die(what, std::strerror(code)); }

int open_dir(int at, const char* name) {
  if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) die(std::string("mkdir ") + name, errno);
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die(std::string("open ") + name, errno);
  return fd;
}

void write_at(int dir, const char* name, std::span<const std::uint8_t> bytes) {
  auto fd = tarnwick::common::Fd::open_at(dir, name, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (!fd) die(std::string("create ") + name, fd.error().message);
  if (auto r = tarnwick::common::write_all(fd->get(), bytes); !r) die(std::string("write ") + name, r.error().message);
}

struct PrefixHash {
  std::size_t operator()(const std::array<std::uint8_t, 16>& p) const {
    std::size_t h;
    std::memcpy(&h, p.data(), sizeof h);
    return h;
  }
};

constexpr std::string_view kLabels[] = {"eor/portal", "eor/cell", "eor/local"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6 ||
      (std::string_view(argv[1]) != "--output" && std::string_view(argv[1]) != "--extract")) {
    std::fprintf(stderr, "usage: floor --output|--extract DIR PORTAL.dat [CELL.dat [LOCAL.dat]]\n");
    return 2;
  }
  const bool extract = std::string_view(argv[1]) == "--extract";
  std::filesystem::create_directories(argv[2]);
  const int out = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out < 0) die(argv[2], errno);
  const int shards = extract ? out : open_dir(out, "shards");

  mf::Sha256 sha;
  std::unordered_set<std::array<std::uint8_t, 16>, PrefixHash> written;
  std::array<int, 256> prefix_dirs;
  prefix_dirs.fill(-1);
  std::size_t resources = 0;
  char name[64], target[64];

  for (int i = 3; i < argc; ++i) {
    auto db = dat::DatDatabase::new_(argv[i]);
    if (!db) {
      std::fprintf(stderr, "floor: %s: %s\n", argv[i], db.error().display().c_str());
      return 1;
    }
    const int links = open_dir(shards, mf::namespace_slug(kLabels[i - 3]).c_str());
    std::string failure;
    auto walked = db->for_each_file([&](std::uint32_t id, dat::DatResult<std::vector<std::uint8_t>>&& bytes) {
      if (!bytes) {
        failure = bytes.error().display();
        return dat::DatDatabase::Visit::Stop;
      }
      ++resources;
      std::snprintf(name, sizeof name, "0x%08X.bin", id);
      if (extract) {
        write_at(links, name, *bytes);
        return dat::DatDatabase::Visit::Continue;
      }
      const auto digest = sha.digest(*bytes);
      std::array<std::uint8_t, 16> prefix;
      std::copy_n(digest.begin(), 16, prefix.begin());
      const std::string hex = mf::hex_encode_16(prefix);
      if (written.insert(prefix).second) {
        int& dir = prefix_dirs[prefix[0]];
        if (dir < 0) dir = open_dir(shards, hex.substr(0, 2).c_str());
        write_at(dir, (hex + ".bin").c_str(), *bytes);
      }
      std::snprintf(target, sizeof target, "../%.2s/%s.bin", hex.c_str(), hex.c_str());
      if (::symlinkat(target, links, name) != 0) die(std::string("symlink ") + name, errno);
      return dat::DatDatabase::Visit::Continue;
    });
    if (!walked || !failure.empty()) {
      std::fprintf(stderr, "floor: %s: %s\n", argv[i],
                   failure.empty() ? walked.error().display().c_str() : failure.c_str());
      return 1;
    }
    ::close(links);
  }
  std::printf("floor: %zu resources, %zu unique shards\n", resources, extract ? resources : written.size());
  return 0;
}
