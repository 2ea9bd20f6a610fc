// fuzz_seeds DIR: writes the seed corpus of every fuzz target into DIR/<target>/, made with
// the sample-world writer and encoders and the archive and catalog writers, so the seeds
// follow the formats as the code writes them. Small on purpose: a seed is a starting
// point for mutation, and a small one mutates fast.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/dat/archive/rpk_writer.hpp"
#include "tarnwick/manifest/catalog.hpp"
#include "tarnwick/worldgen/assets.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"
#include "tarnwick/worldgen/lrs_compress.hpp"

namespace fs = std::filesystem;
namespace wg = tarnwick::worldgen;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Prints the message on stderr and exits with status 1, so one broken seed stops the whole run
// instead of leaving a partial corpus.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Truncates any earlier file at the path; the stream is checked only after the write, so a failure
// to open or to write both end in die with the path.
void save(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte i is (i * seed) % 7, plus i itself when i is a multiple of 13, cut to 8 bits. With seed 3,
// i = 13 gives 39 % 7 + 13 = 17 and i = 26 gives 1 + 26 = 27: small repeating values with a bump
// every 13th byte.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * seed) % 7 + (i % 13 == 0 ? i : 0));
  return b;
}

void dat_seeds(const fs::path& dir) {
  // One database per case, varying block size, node capacity, layout and file count; the "empty"
  // case writes no files at all.
  struct Case {
    const char* name;
    std::uint32_t block_size;
    std::size_t node_capacity;
    wg::BlockLayout layout;
    int files;
  };
  const Case cases[] = {
      {"small_blocks", 64, 61, wg::BlockLayout::Contiguous, 3},
      {"two_levels", 256, 2, wg::BlockLayout::Interleaved, 5},
      {"scattered", 128, 3, wg::BlockLayout::Scattered, 4},
      {"big_blocks", 1024, 61, wg::BlockLayout::Contiguous, 1},
      {"empty", 256, 61, wg::BlockLayout::Contiguous, 0},
  };
  for (const Case& c : cases) {
    wg::DatWriterOptions options;
    options.header.magic = 0x5442;
    options.header.block_size = c.block_size;
    // "two_levels" holds 5 files against a node_capacity of 2 and "scattered" 4 against 3, so
    // these cases hold more files than one node's capacity.
    options.node_capacity = c.node_capacity;
    options.layout = c.layout;
    const fs::path path = dir / c.name;
    auto writer = wg::DatWriter::create(path, options);
    if (!writer) die(writer.error());
    for (int i = 0; i < c.files; ++i) {
      // Ids step by 3 from 0x06000010, so they ascend with gaps; lengths grow by 90 (40, 130, 220,
      // ...), and each odd-numbered file is compressed, so every case with two or more files has
      // both kinds.
      const auto id = static_cast<std::uint32_t>(0x06000010 + 3 * i);
      const Bytes content = pattern(static_cast<std::size_t>(40 + 90 * i), static_cast<std::uint32_t>(i + 3));
      auto added = writer->add_file(id, content, {.compress = i % 2 == 1});
      if (!added) die(added.error());
    }
    auto done = writer->finish();
    if (!done) die(done.error());
  }
}

// The first three seeds are lrs_compress output of repeated text, a 300-byte run of one value and
// patterned bytes; "short" is two raw bytes, not compressor output.
void lrs_seeds(const fs::path& dir) {
  save(dir / "text", wg::lrs_compress(text_bytes("abcabcabcabcabcabc the the the the quick brown fox")));
  save(dir / "runs", wg::lrs_compress(Bytes(300, 7)));
  save(dir / "mixed", wg::lrs_compress(pattern(500, 5)));
  save(dir / "short", text_bytes("ab"));
}

void rpk_seeds(const fs::path& dir) {
  // Entry i goes to "eor/cell" when i is a multiple of 3, else to "eor/portal", so "several" puts
  // entries 0 and 3 in one namespace and 1, 2, 4, 5 in the other; even entries are 200 copies of
  // one byte, odd ones a 30-byte pattern.
  auto write = [&](const char* name, int count) {
    auto writer = tarnwick::dat::RpkStreamWriter::create(dir / name);
    if (!writer) die(writer.error().display());
    for (int i = 0; i < count; ++i) {
      const std::string_view ns = i % 3 == 0 ? "eor/cell" : "eor/portal";
      const Bytes data = i % 2 == 0 ? Bytes(200, static_cast<std::uint8_t>(i)) : pattern(30, static_cast<std::uint32_t>(i));
      // Ids are 0x01000000 + i, so they ascend within each namespace, the case in which fuzz_rpk
      // also checks lookups by namespace.
      auto added = writer->add(ns, static_cast<std::uint32_t>(0x01000000 + i), 1, data);
      if (!added) die(added.error().display());
    }
    auto done = std::move(*writer).finish();
    if (!done) die(done.error().display());
  };
  write("empty", 0);
  write("one", 1);
  write("several", 6);
}

void record_seeds(const fs::path& dir) {
  // Puts one tag byte before the encoded record, one tag per encoder used below: 0 landblock, 1
  // setup model, 2 surface, 3 surface texture, 4 texture, 5 graphics object.
  auto with_tag = [](std::uint8_t tag, const Bytes& record) {
    Bytes out{tag};
    out.insert(out.end(), record.begin(), record.end());
    return out;
  };
  const wg::Frame frame{.origin = {1, 2, 3}, .orientation = {1, 0, 0, 0}};
  wg::LandblockInfo plain{.id = 0xA9B4FFFE, .num_cells = 2};
  plain.objects = {{.id = 0x02000001, .frame = frame}, {.id = 0x01000002, .frame = frame}};
  plain.buildings = {{.model_id = 0x01000003, .frame = frame, .num_leaves = 1,
                      .portals = {{.flags = 1, .other_cell_id = 0x100, .other_portal_id = 2, .stab_list = {1, 2}}}}};
  save(dir / "landblock", with_tag(0, wg::encode_landblock_info(plain)));
  // A copy of the plain landblock with pack_mask, a longer stab list, two restrictions and a
  // bucket size added, so both the bare and the fuller encoding are seeded.
  wg::LandblockInfo tables = plain;
  tables.pack_mask = 1;
  tables.buildings[0].portals[0].stab_list = {5, 6, 7};
  tables.restrictions = {{0xA9B40100, 3}, {0xA9B40101, 4}};
  tables.bucket_size = 8;
  save(dir / "landblock_tables", with_tag(0, wg::encode_landblock_info(tables)));

  wg::SetupModel setup{.id = 0x02000001, .flags = 3, .part_ids = {0x01000001, 0x01000002}};
  setup.part_words = {1, 2};
  setup.part_vectors = {{1, 1, 1}, {2, 2, 2}};
  setup.locations_1 = {{1, {.part_id = 0, .frame = frame}}};
  setup.placements = {{0, {.frames = {frame, frame}, .hooks = {{.hook_type = 1, .header_word = 0, .data = {}}}}}};
  setup.cyl_spheres = {{.origin = {0, 0, 1}, .radius = 2, .height = 3}};
  setup.spheres = {{.center = {1, 1, 1}, .radius = 4}};
  setup.lights = {{7, {.viewer_space_location = frame, .color = 0xFFFFFF, .intensity = 1}}};
  setup.optional_ids = {0x03000001, 0, 0x0D000001, 0, 0};
  save(dir / "setup", with_tag(1, wg::encode_setup_model(setup)));
  // Only an id and one part, every other field left at its default.
  save(dir / "setup_bare", with_tag(1, wg::encode_setup_model({.id = 0x02000002, .part_ids = {0x01000001}})));

  save(dir / "surface_textured", with_tag(2, wg::encode_surface(wg::Surface::textured(0x05000001, 0x04000001))));
  save(dir / "surface_colour", with_tag(2, wg::encode_surface(wg::Surface::colour(0xFF00FF))));
  save(dir / "surface_texture",
       with_tag(3, wg::encode_surface_texture({.id = 0x05000001, .unknown_int = 2, .unknown_byte = 1,
                                               .textures = {0x06000001, 0x06000002}})));
  save(dir / "texture_paletted",
       with_tag(4, wg::encode_texture({.id = 0x06000001, .width = 2, .height = 2, .format_raw = 41,
                                       .source_data = {1, 2, 3, 4}, .default_palette_id = 0x04000002})));
  save(dir / "texture_plain",
       with_tag(4, wg::encode_texture({.id = 0x06000002, .width = 1, .height = 1, .format_raw = 21,
                                       .source_data = {9, 9, 9, 9}})));
  // One graphics object per surface count form, saved as gfx_0, gfx_1 and gfx_2 with the same two
  // surface ids.
  const wg::SurfaceCountForm forms[] = {wg::SurfaceCountForm::OneByte, wg::SurfaceCountForm::TwoBytes,
                                        wg::SurfaceCountForm::FourBytes};
  for (int i = 0; i < 3; ++i) {
    const wg::GfxObject gfx{.surface_ids = {0x08000001, 0x08000002}, .count_form = forms[i], .trailing = {0, 0, 0, 0}};
    save(dir / fmt::format("gfx_{}", i), with_tag(5, wg::encode_gfx_object(gfx)));
  }
}

void walk_seeds(const fs::path& dir) {
  struct File {
    std::uint32_t id;
    Bytes bytes;
  };
  // Lays files out as fuzz_walk parses them: the id as four bytes, low byte first, the length as
  // two bytes, low byte first, then the bytes; the walk starts from the first file's id.
  auto pack = [](const std::vector<File>& files) {
    Bytes out;
    for (const File& f : files) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(f.id >> (8 * i)));
      out.push_back(static_cast<std::uint8_t>(f.bytes.size()));
      out.push_back(static_cast<std::uint8_t>(f.bytes.size() >> 8));
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
  };
  // The two setup models list each other's id in part_ids, forming a cycle of ids, and the
  // graphics object's surface ids lead on to a surface texture id and a texture id.
  const std::vector<File> files = {
      {0x02000001, wg::encode_setup_model({.id = 0x02000001, .part_ids = {0x01000001, 0x02000002}})},
      {0x02000002, wg::encode_setup_model({.id = 0x02000002, .part_ids = {0x01000001, 0x02000001}})},
      {0x01000001, wg::encode_gfx_object({.surface_ids = {0x08000001, 0x08000002}})},
      {0x08000001, wg::encode_surface(wg::Surface::textured(0x05000001, 0x04000001))},
      {0x08000002, wg::encode_surface(wg::Surface::colour(0x123456))},
      {0x05000001, wg::encode_surface_texture({.id = 0x05000001, .textures = {0x06000001}})},
      {0x06000001, wg::encode_texture({.id = 0x06000001, .width = 1, .height = 1, .format_raw = 41,
                                       .source_data = {1}, .default_palette_id = 0x04000002})},
  };
  save(dir / "setup_tree", pack(files));
  // Without the setup models, the first file, and so the walk's start, is the graphics object.
  save(dir / "gfx_only", pack({files[2], files[3], files[5], files[6]}));
}

void catalog_seeds(const fs::path& dir) {
  // Writes the catalog through the temporary file's descriptor, takes the length from the stream
  // position, then rewinds and reads the whole file back.
  auto whole = [](const tarnwick::manifest::NamespaceCatalog& c) {
    std::FILE* tmp = std::tmpfile();
    if (tmp == nullptr) die("tmpfile");
    if (!c.write_to(fileno(tmp))) die("catalog write");
    Bytes out(static_cast<std::size_t>(std::ftell(tmp)));
    std::rewind(tmp);
    if (std::fread(out.data(), 1, out.size(), tmp) != out.size()) die("catalog read");
    std::fclose(tmp);
    return out;
  };
  using tarnwick::manifest::CatalogEntry;
  using tarnwick::manifest::NamespaceCatalog;
  save(dir / "empty", whole(NamespaceCatalog::new_("eor/cell", 0, {})));
  save(dir / "three", whole(NamespaceCatalog::new_("eor/portal", 0,
                                                   {{.file_id = 0x01000001, .size = 10, .digest_prefix = {1, 2}},
                                                    {.file_id = 0x01000002, .size = 300, .digest_prefix = {3}},
                                                    {.file_id = 0xFFFFFFFF, .size = 1ull << 40}})));
  // Two entries with the same id, for the duplicate case.
  save(dir / "repeat", whole(NamespaceCatalog::new_("eor/local", 0, {{.file_id = 5, .size = 0}, {.file_id = 5, .size = 1}})));
}

void text_seeds(const fs::path& dir) {
  // Hex texts with both prefixes and cases, a plus sign, empty and prefix-only text, a value one
  // digit too long and a long run of leading zeros, then bytes for quoting; the last needs an
  // explicit length of 3 because it holds a NUL, where a plain literal would stop.
  const std::string_view texts[] = {"0xA9B4", "0XA9b4", "+A9B4", "0x+a9b4", "", "0x", "+", "FFFFFFFF",
                                    "100000000", "0x00000000000001", "h\xC3\xA9llo\t\"q\"\\", "\x80\xFF\xC3",
                                    "e\xCC\x81", "\xF0\x9F\x98\x80", std::string_view("\x01\x00\x7F", 3)};
  int i = 0;
  for (auto t : texts) save(dir / fmt::format("text_{}", i++), text_bytes(t));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: fuzz_seeds DIR");
  const fs::path root = argv[1];
  // Each name is both the directory under DIR and the target whose seeds the paired function
  // writes there.
  const std::pair<const char*, void (*)(const fs::path&)> targets[] = {
      {"fuzz_dat_database", dat_seeds}, {"fuzz_lrs", lrs_seeds},   {"fuzz_rpk", rpk_seeds},
      {"fuzz_records", record_seeds},   {"fuzz_walk", walk_seeds}, {"fuzz_catalog", catalog_seeds},
      {"fuzz_text", text_seeds},
  };
  for (const auto& [name, make] : targets) {
    std::error_code ec;
    // Existing directories are kept; with an error_code a failure becomes a message through die
    // instead of an exception.
    fs::create_directories(root / name, ec);
    if (ec) die(fmt::format("cannot create {}: {}", (root / name).string(), ec.message()));
    make(root / name);
  }
  return 0;
}
