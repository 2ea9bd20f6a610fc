#pragma once

// The in-memory input bundle: every resource of the input, keyed by (namespace label,
// file id) and ordered by label bytes, then id. Every later step walks it in that order.
//
// A bundle is built in two stages: InputBundleBuilder gathers resources in whatever order
// the input yields them, and its finish() hands over the sorted bundle, which has no way
// to change after that. Resources are kept in one flat vector, sorted once; a key inserted
// twice keeps its last bytes. Lookups are binary searches. Labels are interned in a small
// table whose indices follow the label order, so comparing two keys never touches a
// string. The bytes themselves live in the bundle's arena (bake/byte_arena.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bake/byte_arena.hpp"
#include "error.hpp"
#include "options.hpp"
#include "tarnwick/dat/resource.hpp"

namespace tarnwick::dat {
class DatDatabase;
}

namespace kestrand {

// The iteration numbers of the three DAT inputs (each header's master_map_id); 0 for an
// input not given, and all three 0 for an archive input.
struct DatIterations {
  std::uint32_t portal = 0;
  std::uint32_t cell = 0;
  std::uint32_t local = 0;
};

// A finished bundle: sorted, one entry per key, never changed again. Only
// InputBundleBuilder::finish makes one.
class InputBundle {
 public:
  struct Entry {
    std::uint32_t label;  // index into labels()
    std::uint32_t file_id;
    std::span<const std::uint8_t> bytes;  // in the bundle's arena
  };

  std::span<const Entry> entries() const { return entries_; }
  std::span<const std::string> labels() const { return labels_; }
  std::string_view label(const Entry& e) const { return labels_[e.label]; }
  std::size_t size() const { return entries_.size(); }

  // The bytes stored under a key, or nothing.
  std::optional<std::span<const std::uint8_t>> find(std::string_view label, std::uint32_t file_id) const;

  std::uint32_t portal_dat_iteration() const { return iterations_.portal; }
  std::uint32_t cell_dat_iteration() const { return iterations_.cell; }
  std::uint32_t local_dat_iteration() const { return iterations_.local; }

 private:
  friend class InputBundleBuilder;
  InputBundle(std::vector<std::string> labels, std::vector<Entry> entries, ByteArena arena,
              DatIterations iterations)
      : labels_(std::move(labels)), entries_(std::move(entries)), arena_(std::move(arena)),
        iterations_(iterations) {}

  std::vector<std::string> labels_;  // sorted by bytes
  std::vector<Entry> entries_;       // sorted by key, each key once
  ByteArena arena_;
  DatIterations iterations_;
};

// Gathers resources in any order; finish() sorts them into the bundle.
class InputBundleBuilder {
 public:
  // Adds a copy of a resource; of a key inserted more than once the last bytes are kept.
  void insert(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes);
  // For a loader that writes a resource's bytes in place: room in the bundle's storage, and
  // then the resource added with bytes written there, which are kept without a copy. Room
  // that is never added stays unused.
  std::span<std::uint8_t> make_room(std::size_t size);
  void insert_in_place(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes);

  // The finished bundle, with the inputs' iteration numbers. The builder is used up.
  InputBundle finish(DatIterations iterations = {}) &&;

 private:
  std::uint32_t intern(std::string_view label);

  std::vector<std::string> labels_;  // in order of first insertion
  std::vector<InputBundle::Entry> entries_;
  ByteArena arena_;
};

// Read-only view of a bundle for the dependency walk.
class BundleSource final : public tarnwick::dat::ResourceSource {
 public:
  explicit BundleSource(const InputBundle& bundle) : bundle_(bundle) {}
  tarnwick::dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(
      const tarnwick::dat::ResourceKey& key) const override;

 private:
  const InputBundle& bundle_;
};

ToolResult<InputBundle> read_input_bundle(const KestrandOptions& options);
ToolResult<InputBundle> read_from_canonical_dats(const KestrandOptions& options);
// Copies every file of the database into the bundle under `label`.
ToolResult<void> ingest_dat_into(tarnwick::dat::DatDatabase& db, std::string_view label,
                                 InputBundleBuilder& bundle);

}  // namespace kestrand
