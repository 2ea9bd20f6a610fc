// The texts written beside a world: the stamp that names how it was made, the summary of
// what it holds, and the boot list. Each is written under a temporary name and renamed, so
// a reader never sees half of one.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "file_error.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {

std::string world_stamp(WorldScale scale, std::uint64_t seed, std::uint32_t edits) {
  return fmt::format("worldgen format {} scale {} seed {} edits {}", kWorldFormat, world_scale_name(scale),
                     seed, edits);
}

namespace {

WriteResult<void> write_text_file(const std::filesystem::path& path, const std::string& text) {
  const auto temp = std::filesystem::path(path.string() + ".partial");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return std::unexpected(os_error("write", temp, errno));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return std::unexpected(os_error("rename", temp, ec.value()));
  return {};
}

}  // namespace

WriteResult<void> write_world_summary(const std::filesystem::path& dir, const WorldModel& world,
                                      const WorldReport& report) {
  std::string text = world_stamp(world.scale, world.seed, world.edits) + "\n";
  text += fmt::format("resources {}\ndistinct_contents {}\ncontent_bytes {}\n", report.resources,
                      report.distinct_contents, report.content_bytes);
  text += fmt::format("landblocks {}\nregion 0x{:02X}{:02X}..0x{:02X}{:02X}\n", world.landblocks.size(),
                      world.first_high, world.first_low, world.first_high + world.side - 1,
                      world.first_low + world.side - 1);
  for (const auto& d : report.dats) {
    text += fmt::format("{} files {} compressed {} content_bytes {} file_bytes {}\n",
                        world_dat_file_name(d.dat), d.files, d.compressed, d.content_bytes, d.file_bytes);
  }
  return write_text_file(dir / kWorldSummaryName, text);
}

WriteResult<void> write_boot_list(const std::filesystem::path& path, std::span<const WorldKey> keys) {
  std::string text;
  for (const auto& k : keys) text += format_world_key(k) + "\n";
  return write_text_file(path, text);
}


}  // namespace tarnwick::worldgen
