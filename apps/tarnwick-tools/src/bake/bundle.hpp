#pragma once

// The in-memory input bundle: every resource of the input, keyed by (namespace label,
// file id) and ordered by label bytes, then id. Every later step walks it in that order.
//
// Resources are kept in one flat vector, sorted once after loading; a key inserted twice
// keeps its last bytes. Lookups are binary searches. Labels are interned in a small table
// whose indices follow the label order, so comparing two keys never touches a string. The
// bytes themselves live in the bundle's arena (bake/byte_arena.hpp).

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

class InputBundle {
 public:
  struct Entry {
    std::uint32_t label;  // index into labels()
    std::uint32_t file_id;
    std::span<const std::uint8_t> bytes;  // in the bundle's arena
  };

  // Adds a copy of a resource; a later insert of the same key replaces the bytes once
  // finalize() runs. Call finalize() before reading.
  void insert(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes);
  // For a loader that writes a resource's bytes in place: room in the bundle's storage, and
  // then the resource added with bytes written there, which are kept without a copy. Room
  // that is never added stays unused.
  std::span<std::uint8_t> make_room(std::size_t size);
  void insert_in_place(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes);
  void finalize();

  std::span<const Entry> entries() const { return entries_; }
  std::span<const std::string> labels() const { return labels_; }
  std::string_view label(const Entry& e) const { return labels_[e.label]; }
  std::size_t size() const { return entries_.size(); }

  // The bytes stored under a key, or nothing.
  std::optional<std::span<const std::uint8_t>> find(std::string_view label, std::uint32_t file_id) const;

  std::uint32_t portal_dat_iteration = 0;
  std::uint32_t cell_dat_iteration = 0;
  std::uint32_t local_dat_iteration = 0;

 private:
  std::uint32_t intern(std::string_view label);

  std::vector<std::string> labels_;
  std::vector<Entry> entries_;
  ByteArena arena_;
  bool finalized_ = true;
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
ToolResult<void> ingest_dat_into(tarnwick::dat::DatDatabase& db, std::string_view label, InputBundle& bundle);

}  // namespace kestrand
