// Loading the input bundle: every file of the DAT files given, or every entry of an
// archive, decompressed and copied into memory.

#include <fmt/format.h>

#include "bake/bundle.hpp"
#include "progress.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/dat/archive/rpk_bulk_reader.hpp"
#include "tarnwick/dat/archive/rpk_reader.hpp"
#include "tarnwick/dat/dat_database.hpp"

namespace kestrand {

namespace dat = tarnwick::dat;

namespace {

std::unexpected<ToolError> read_error(std::string_view label, std::uint32_t id, const dat::DatError& e) {
  return std::unexpected(ToolError::validation(fmt::format("read {}/{:#x}: {}", label, id, e.display())));
}

ToolResult<dat::DatDatabase> open_dat(const std::filesystem::path& path) {
  auto db = dat::DatDatabase::new_(path);
  if (!db) return std::unexpected(ToolError(ToolError::DatOpen{path, db.error().display()}));
  return std::move(*db);
}

// Opens one DAT, copies its files under `label` and returns its iteration number. The
// database is closed when this returns.
ToolResult<std::uint32_t> load_dat(const std::filesystem::path& path, std::string_view label,
                                   InputBundleBuilder& bundle) {
  auto db = TRY(open_dat(path));
  const std::uint32_t iteration = db.header().master_map_id;
  TRY(ingest_dat_into(db, label, bundle));
  return iteration;
}

// One pass over the index in its order. The index and the lookups are in memory; the
// payloads are read front to back and decoded straight into the bundle's storage.
ToolResult<InputBundle> read_from_archive(const std::filesystem::path& input) {
  auto reader = dat::RpkReader::open(input);
  if (!reader) return std::unexpected(ToolError(ToolError::DatOpen{input, reader.error().display()}));
  InputBundleBuilder bundle;
  dat::RpkBulkReader payloads(*reader);
  const auto room = [&bundle](std::size_t n) { return bundle.make_room(n); };
  const std::uint32_t count = reader->header().entry_count;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) {
      return std::unexpected(ToolError::validation(fmt::format("RPK entry read: {}", entry.error().display())));
    }
    if (entry->flags & dat::ENTRY_FLAG_EXCLUDED) continue;
    auto ns = entry->namespace_id();
    if (!ns) {
      return std::unexpected(
          ToolError::validation(fmt::format("RPK entry namespace decode: {}", ns.error().display())));
    }
    // Fetched by key, not by position: a key stored twice yields what the lookup finds.
    auto found = reader->find_entry(*ns, entry->file_id);
    if (!found) return read_error(ns->as_str(), entry->file_id, found.error());
    auto bytes = payloads.read(*found, room);
    if (!bytes) return read_error(ns->as_str(), entry->file_id, bytes.error());
    bundle.insert_in_place(ns->as_str(), entry->file_id, *bytes);
    progress_tick(bytes->size());
  }
  return std::move(bundle).finish();
}

}  // namespace

ToolResult<void> ingest_dat_into(dat::DatDatabase& db, std::string_view label, InputBundleBuilder& bundle) {
  std::optional<ToolError> failure;
  auto walked = db.for_each_file([&](std::uint32_t id, dat::DatResult<std::vector<std::uint8_t>>&& bytes) {
    if (!bytes) {
      failure = read_error(label, id, bytes.error()).error();
      return dat::DatDatabase::Visit::Stop;
    }
    bundle.insert(label, id, *bytes);
    progress_tick(bytes->size());
    return dat::DatDatabase::Visit::Continue;
  });
  if (!walked) return std::unexpected(ToolError::validation(fmt::format("read {}: {}", label, walked.error().display())));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

ToolResult<InputBundle> read_from_canonical_dats(const KestrandOptions& options) {
  if (!options.eor_portal) return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  InputBundleBuilder bundle;
  DatIterations iterations;
  iterations.portal = TRY(load_dat(*options.eor_portal, "eor/portal", bundle));
  if (options.eor_cell) iterations.cell = TRY(load_dat(*options.eor_cell, "eor/cell", bundle));
  if (options.eor_local) iterations.local = TRY(load_dat(*options.eor_local, "eor/local", bundle));
  return std::move(bundle).finish(iterations);
}

ToolResult<InputBundle> read_input_bundle(const KestrandOptions& options) {
  ProgressStep step("load");
  if (options.input) return read_from_archive(*options.input);
  return read_from_canonical_dats(options);
}

}  // namespace kestrand
