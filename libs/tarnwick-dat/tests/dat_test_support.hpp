#pragma once

// Temporary files and hand-built DAT files for the DAT tests.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarnwick/dat/dat_database.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"

namespace tarnwick::dat::testing {

using Bytes = std::vector<std::uint8_t>;
using worldgen::DatEntry;
using worldgen::DatNodeSpec;
using worldgen::DatWriter;
using worldgen::DatWriterOptions;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // Memory-backed when the machine has it: the tests create and truncate many files.
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = ((shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
                        "dat_test_XXXXXX")
                           .string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const char* name) const { return path / name; }
};

inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline DatWriter make_writer(const std::filesystem::path& p, std::uint32_t block_size = 1024) {
  DatWriterOptions opt;
  opt.header.block_size = block_size;
  auto w = DatWriter::create(p, opt);
  if (!w) {
    ADD_FAILURE() << w.error();
    std::abort();
  }
  return std::move(*w);
}

inline std::uint32_t put_node(DatWriter& w, const DatNodeSpec& node) {
  auto at = w.write_chain(worldgen::encode_dat_node(node));
  if (!at) ADD_FAILURE() << at.error();
  return at.value_or(0);
}

inline void finish(DatWriter& w) {
  auto s = w.finish();
  if (!s) ADD_FAILURE() << s.error();
}

// The listed entry for `id`; a test failure when there is none.
inline DatFileEntry entry_of(const DatDatabase& db, std::uint32_t id) {
  const DatFileEntry* e = db.files().get(id);
  if (e == nullptr) {
    ADD_FAILURE() << "no entry for id " << id;
    return {};
  }
  return *e;
}

inline DatEntry entry(std::uint32_t id, std::uint32_t size = 0) { return DatEntry{0, id, 0, size, 0, 0}; }

// Both ways of reading must agree on everything; the tests check both.
inline constexpr DatDatabase::Access kAccesses[] = {DatDatabase::Access::Mapped,
                                                     DatDatabase::Access::Positional};

}  // namespace tarnwick::dat::testing
