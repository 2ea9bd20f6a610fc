// worldgen: writes a sample world — client_portal.dat, client_cell_1.dat and
// client_local_English.dat — into a folder, with world.txt (what was written) and
// boot_pack.txt (what a boot pack for the spawn landblock must hold).
//
//   worldgen --scale tiny|demo|full --seed N --out DIR [--edits N] [--spawn HEX] [--reuse]
//
// --edits N changes the contents of N files of the same world, as a patch would. With
// --reuse a folder whose world.txt names the same format, scale, seed and edits is kept as
// it is and only boot_pack.txt is written again, so scripts can cache a world.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarnwick/worldgen/world.hpp"

namespace wg = tarnwick::worldgen;

namespace {

bool cached(const std::filesystem::path& dir, const std::string& stamp) {
  std::ifstream in(dir / wg::kWorldSummaryName);
  std::string first;
  if (!in || !std::getline(in, first) || first != stamp) return false;
  for (auto dat : wg::kWorldDats) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / wg::world_dat_file_name(dat), ec)) return false;
  }
  return true;
}

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // Named as installed: a plain "worldgen" could clash with another program on a user's PATH.
  CLI::App app{"Writes the three DAT files of a sample world", "kestrand-worldgen"};
  app.set_version_flag("-V,--version", "kestrand-worldgen " KESTRAND_VERSION);
  std::string scale_text = "tiny";
  std::uint64_t seed = 1;
  std::filesystem::path out;
  std::string spawn_text = "0xA9B4";
  std::uint32_t edits = 0;
  bool reuse = false;
  app.add_option("--scale", scale_text, "World size: tiny, demo or full")
      ->check(CLI::IsMember({"tiny", "demo", "full"}))
      ->capture_default_str();
  app.add_option("--seed", seed, "Seed; the same seed and scale give the same files")->capture_default_str();
  app.add_option("--edits", edits, "Files whose contents differ from the unedited world")
      ->capture_default_str();
  app.add_option("--out", out, "Output folder, created if missing")->required();
  app.add_option("--spawn", spawn_text, "Spawn landblock (hex) of the boot-pack list")->capture_default_str();
  app.add_flag("--reuse", reuse, "Keep a complete world of the same format, scale and seed already in --out");
  CLI11_PARSE(app, argc, argv);

  std::uint32_t spawn = 0;
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(spawn_text, &used, 16);
    if (used != spawn_text.size() || v > 0xFFFF) throw std::out_of_range("spawn");
    spawn = static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
    std::fprintf(stderr, "worldgen: --spawn %s is not a landblock number (hex, up to FFFF)\n",
                 spawn_text.c_str());
    return 2;
  }
  const wg::WorldScale scale = *wg::parse_world_scale(scale_text);
  const auto started = std::chrono::steady_clock::now();
  const wg::WorldModel world = wg::build_world(scale, seed, edits);
  const std::string stamp = wg::world_stamp(scale, seed, edits);

  if (reuse && cached(out, stamp)) {
    fmt::print("worldgen: reusing the {} world (seed {}) in {}\n", scale_text, seed, out.string());
  } else {
    std::error_code ec;
    std::filesystem::remove(out / wg::kWorldSummaryName, ec);  // the old world is no longer complete
    auto report = wg::write_world(world, out);
    if (!report) {
      std::fprintf(stderr, "worldgen: %s\n", report.error().c_str());
      return 1;
    }
    if (auto r = wg::write_world_summary(out, world, *report); !r) {
      std::fprintf(stderr, "worldgen: %s\n", r.error().c_str());
      return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("worldgen: {} world (seed {}) in {}: {} resources, {} distinct contents, {} in {:.1f} s\n",
               scale_text, seed, out.string(), report->resources, report->distinct_contents,
               megabytes(report->content_bytes), seconds);
    for (const auto& d : report->dats) {
      fmt::print("  {:<26} {:>7} files, {:>6} compressed, {:>10} of content, file {}\n",
                 wg::world_dat_file_name(d.dat), d.files, d.compressed, megabytes(d.content_bytes),
                 megabytes(d.file_bytes));
    }
  }

  const auto keys = wg::boot_pack_keys(world, spawn);
  if (auto r = wg::write_boot_list(out / wg::kBootListName, keys); !r) {
    std::fprintf(stderr, "worldgen: %s\n", r.error().c_str());
    return 1;
  }
  fmt::print("worldgen: boot pack for 0x{:04X} holds {} resources, listed in {}\n", spawn, keys.size(),
             (out / wg::kBootListName).string());
  return 0;
}
