/*
 * Builds boot.rpk from a keep set: the fixed portal ids, both cell files of each landblock in the
 * spawn neighbourhood, and whatever walk_model reaches from the models those landblocks place.
 * Every bundle entry in that set is streamed into the archive in bundle order. The archive goes
 * through the output tree under a temporary name and is read back for its size and SHA-256 before
 * it is committed. The returned record comes from those read-back bytes and the keys that were
 * written.
 */
#include "bake/boot_pack.hpp"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "bake/output_folder.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/dat/archive/rpk_writer.hpp"
#include "tarnwick/dat/landblock.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand {

namespace dat = tarnwick::dat;
namespace mf = tarnwick::manifest;

namespace {

constexpr std::string_view kPortal = "eor/portal";
constexpr std::string_view kCell = "eor/cell";

// Always in the pack, never walked.
constexpr std::array<std::uint32_t, 9> kFixedPortalFiles = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6,
};

// Puts the landblock in the high 16 bits and the file number in the low 16: landblock 0x1234 with
// 0xFFFE gives 0x1234FFFE.
std::uint32_t landblock_file(std::uint32_t landblock, std::uint32_t low) { return (landblock << 16) | low; }

}  // namespace

std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t boot_landblock) {
  // h and l are the two bytes of the low 16 bits, and higher bits are ignored. For 0x1234, h =
  // 0x12 and l = 0x34, and the nine cells run row by row from 0x1133 to 0x1335. At 0x0000 only
  // four survive: 0x0000, 0x0001, 0x0100, 0x0101.
  const int h = static_cast<int>((boot_landblock >> 8) & 0xFF);
  const int l = static_cast<int>(boot_landblock & 0xFF);
  std::vector<std::uint32_t> cells;
  for (int dh = -1; dh <= 1; ++dh) {
    for (int dl = -1; dl <= 1; ++dl) {
      const int hh = h + dh, ll = l + dl;
      if (hh < 0 || hh > 255 || ll < 0 || ll > 255) continue;
      cells.push_back(static_cast<std::uint32_t>(hh * 256 + ll));
    }
  }
  return cells;
}

dat::KeepSet compute_boot_keep_set(const InputBundle& bundle, std::uint32_t boot_landblock) {
  dat::KeepSet keep;
  for (auto id : kFixedPortalFiles) keep.insert(kPortal, id);
  const auto cells = spawn_neighborhood_cells(boot_landblock);
  for (auto lb : cells) {
    // Both ids go in even when the bundle lacks them; the pack loop writes only what the bundle
    // actually has.
    keep.insert(kCell, landblock_file(lb, 0xFFFF));
    keep.insert(kCell, landblock_file(lb, 0xFFFE));
  }
  const BundleSource source(bundle);
  for (auto lb : cells) {
    const auto bytes = bundle.find(kCell, landblock_file(lb, 0xFFFE));
    // A landblock without its 0xFFFE file keeps its two ids but adds no models.
    if (!bytes) continue;
    auto info = dat::LandblockInfo::unpack(*bytes);
    if (!info) continue;  // an unreadable landblock info only loses its models
    for (const auto& stab : info->objects) dat::walk_model(source, stab.id, keep, 0);
    for (const auto& building : info->buildings) dat::walk_model(source, building.model_id, keep, 0);
  }
  return keep;
}

ToolResult<mf::BootPack> write_boot_pack(const InputBundle& bundle, std::uint32_t boot_landblock,
                                         const OutputTree& tree) {
  const auto path = tree.root().path() / "boot.rpk";
  auto rpk_error = [&](const dat::DatError& e) {
    return std::unexpected(ToolError(ToolError::RpkWrite{path, e.display()}));
  };
  auto tree_error = [&](const TreeError& e) {
    // Only a foreign-folder failure is reported as a tree failure at boot.rpk's path; any other
    // tree error becomes an archive write error built from its I/O error.
    if (e.foreign_folder) return std::unexpected(tree_failure("write", path, e));
    return rpk_error(dat::DatError(e.io));
  };
  // The archive is written under a temporary name and renamed into place once complete
  // and read back: a reader fetching boot.rpk meanwhile gets the old one, whole.
  auto file = tree.begin_file(tree.root(), "boot.rpk");
  if (!file) return tree_error(file.error());
  const int fd = ::dup(file->fd());
  if (fd < 0) return rpk_error(dat::DatError(IoError::from_errno(errno)));
  auto writer = dat::RpkStreamWriter::create_in(fd);
  if (!writer) return rpk_error(writer.error());

  ProgressStep step("boot pack", bundle.size());  // on screen during the walk too
  const dat::KeepSet keep = compute_boot_keep_set(bundle, boot_landblock);
  std::vector<std::string> covers;
  for (const auto& e : bundle.entries()) {
    step.tick();
    const auto label = bundle.label(e);
    if (!keep.contains(label, e.file_id)) continue;
    if (auto r = writer->write_entry(label, e.file_id, 0, e.bytes, false); !r) return rpk_error(r.error());
    covers.push_back(mf::format_shard_key(label, e.file_id));
  }
  if (auto r = std::move(*writer).finish(); !r) return rpk_error(r.error());

  auto bytes = file->read_back();
  if (!bytes) {
    return std::unexpected(ToolError::validation(
        fmt::format("re-read boot pack {}: {}", debug_path(path), bytes.error().display())));
  }
  if (auto r = tree.commit(std::move(*file)); !r) return tree_error(r.error());
  mf::BootPack boot;
  boot.url = "boot.rpk";
  boot.size = bytes->size();
  // Size and hash are taken from the bytes read back before the commit, so they describe exactly
  // what was written.
  boot.sha256 = mf::sha256_hex(*bytes);
  boot.covers = std::move(covers);
  return boot;
}

}  // namespace kestrand
