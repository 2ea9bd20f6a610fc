// Writes the model as the three DAT files, each file in a shuffled order as years of
// patches leave them, and counts what was written for the summary.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_error.hpp"
#include "random.hpp"
#include "scales.hpp"
#include "tarnwick/worldgen/dat_writer.hpp"
#include "tarnwick/worldgen/world.hpp"

namespace tarnwick::worldgen {

namespace {

// Buckets a (content hash, byte length) key: the length times a fixed odd constant is XORed into
// the content hash, so a length of 0 leaves the content hash as the bucket hash.
struct ContentHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
    return static_cast<std::size_t>(p.first ^ (p.second * 0x9E3779B97F4A7C15ull));
  }
};

// Fills one DAT's writer options from its enum value used as an index: block size from the table,
// dataset as index plus one, and master map id as 1000 + 100 × index + seed mod 100, so index 1
// with seed 57 gives 1157.
DatWriterOptions dat_options(const WorldModel& w, WorldDat dat) {
  static constexpr std::uint32_t kBlockSizes[] = {256, 1024, 1024};  // cell, local, portal
  const auto index = static_cast<std::size_t>(dat);
  DatWriterOptions o;
  o.header.magic = 0x4E524B54;
  o.header.block_size = kBlockSizes[index];
  o.header.dataset = static_cast<std::uint32_t>(index) + 1;
  o.header.master_map_id =
      1000 + static_cast<std::uint32_t>(index) * 100 + static_cast<std::uint32_t>(w.seed % 100);
  o.header.engine_version = 17;
  o.header.game_version = 4;
  const std::string_view version = "worldgen";
  // Copies the eight characters into the front of version_string; the bytes after them keep the
  // default-constructed value.
  std::copy(version.begin(), version.end(), o.header.version_string.begin());
  o.header.version_minor = kWorldFormat;
  o.layout = params(w.scale).layouts_by_dat[index];
  // Each DAT gets its own writer seed from the world seed and its index.
  o.seed = mix(w.seed, index);
  return o;
}

}  // namespace

// Writes the DATs in kWorldDats order and returns the first error met, leaving already finished
// DAT files on disk; on success the report holds per-DAT counts, their totals and the
// distinct-content count.
WriteResult<WorldReport> write_world(const WorldModel& world, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error("create", dir, ec.value()));

  WorldReport report;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, ContentHash> contents;
  for (std::size_t d = 0; d < kWorldDats.size(); ++d) {
    const WorldDat dat = kWorldDats[d];
    DatFileReport& rep = report.dats[d];
    rep.dat = dat;
    auto writer = DatWriter::create(dir / world_dat_file_name(dat), dat_options(world, dat));
    if (!writer) return std::unexpected(writer.error());

    // Files go in in a shuffled order, as years of patches leave them: the file order
    // on disk says nothing about the ids.
    std::vector<const WorldResource*> order;
    for (const auto& r : world.resources) {
      if (r.key.dat == dat) order.push_back(&r);
    }
    // Seeded from the world seed plus the DAT position, so a seed always yields the same bytes;
    // the same generator then draws each file's timestamp and version in on-disk order, so any
    // change to the draws here shifts all later values.
    Rng rng(mix(world.seed, 0x6F72646572ull + d));
    // Walks i from the end down to 2, swapping slot i-1 with the slot rng.below(i) picks; zero or
    // one resources are left as they are.
    for (std::size_t i = order.size(); i > 1; --i)
      std::swap(order[i - 1], order[rng.below(static_cast<std::uint32_t>(i))]);

    for (const WorldResource* r : order) {
      const auto bytes = resource_bytes(world, *r);
      DatEntryOptions options;
      options.compress = r->compressed;
      options.timestamp = 1'100'000'000 + rng.below(300'000'000);
      options.version = rng.range(1, 3);
      if (auto added = writer->add_file(r->key.id, bytes, options); !added)
        return std::unexpected(added.error());
      ++rep.files;
      rep.compressed += r->compressed ? 1 : 0;
      rep.content_bytes += bytes.size();
      const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // Keys span all three DATs, so equal content stored under several ids or in several DATs
      // counts once.
      contents.emplace(std::hash<std::string_view>()(view), bytes.size());
    }
    // finish follows the last add_file; its summary gives the final file size.
    auto summary = writer->finish();
    if (!summary) return std::unexpected(summary.error());
    rep.file_bytes = summary->file_size;
    report.resources += rep.files;
    report.content_bytes += rep.content_bytes;
  }
  report.distinct_contents = contents.size();
  return report;
}

}  // namespace tarnwick::worldgen
