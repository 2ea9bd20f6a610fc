// Opens a DAT file with the installed libraries and prints how many files it lists, its
// iteration number and the SHA-256 of its first file.

#include <cstdio>

#include "tarnwick/common/try.hpp"
#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/manifest/keys.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dat_summary FILE.dat\n");
    return 2;
  }
  auto db = tarnwick::dat::DatDatabase::new_(argv[1]);
  if (!db) {
    std::fprintf(stderr, "dat_summary: %s\n", db.error().display().c_str());
    return 1;
  }
  std::size_t files = 0;
  std::string first;
  auto walked =
      db->for_each_file([&](std::uint32_t, tarnwick::dat::DatResult<std::vector<std::uint8_t>>&& bytes) {
        if (bytes && files++ == 0) first = tarnwick::manifest::sha256_hex(*bytes);
        return tarnwick::dat::DatDatabase::Visit::Continue;
      });
  if (!walked) {
    std::fprintf(stderr, "dat_summary: %s\n", walked.error().display().c_str());
    return 1;
  }
  std::printf("%zu files, iteration %u, first %s\n", files, db->header().master_map_id, first.c_str());
  return 0;
}
