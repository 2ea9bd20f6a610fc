#pragma once

// Writes DAT files, streaming to disk so that worlds of any size fit in little memory.
//
// A DAT file keeps an 80-byte header at byte 0x140. Everything else is blocks of
// `block_size` bytes: a 4-byte link to the next block of the chain (0 ends it) followed by
// `block_size` - 4 data bytes. The last block of a chain may carry a longer run: whatever is
// still missing, contiguous after its link. Every stored file is one chain; so is every
// directory node: 62 child offsets, an entry count k and k 24-byte entries (bit_flags, id,
// offset, size, timestamp, version), 1716 bytes in all, at most 61 entries. A node whose
// first child slot is 0 is a leaf; otherwise its slots 0..k are followed.
//
// Files are written as they are added; only the list of entries stays in memory, and the
// directory nodes and the header are written by finish(). Beside the normal path the
// writer offers raw writes (blocks, nodes, bytes at any offset) so tests can build damaged
// files: broken chains, loops, directory cycles, odd counts.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::worldgen {

template <class T>
using WriteResult = std::expected<T, std::string>;  // the error is a ready-to-print message

inline constexpr std::uint32_t kDatHeaderOffset = 0x140;
inline constexpr std::size_t kDatHeaderSize = 80;
inline constexpr std::size_t kDatNodeSize = 1716;
inline constexpr std::size_t kDatNodeSlots = 62;
inline constexpr std::size_t kDatNodeMaxEntries = 61;
inline constexpr std::size_t kDatEntrySize = 24;
inline constexpr std::uint32_t kDatFlagCompressed = 1;  // bit 0 of bit_flags

// The header fields in their on-disk order.
struct DatHeaderFields {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 1024;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};
  std::uint32_t version_minor = 0;
};

// One directory entry as stored.
struct DatEntry {
  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
};

// Where the blocks of a chain go.
enum class BlockLayout {
  Contiguous,   // one after another
  Interleaved,  // every other slot; the gaps are filled by the chains written next
  Scattered,    // each chain's blocks in a shuffled order inside the chain's own region
};

struct DatWriterOptions {
  // Written as given, except root_offset and file_size when the two flags below are set.
  // block_size also decides how chains are cut; any value works (below 5 every chain is a
  // single block whose run holds the whole content).
  DatHeaderFields header;
  bool fill_root_offset = true;  // the directory root written by finish()
  bool fill_file_size = true;    // the final file length
  BlockLayout layout = BlockLayout::Contiguous;
  std::uint64_t seed = 1;  // for Scattered
  // Entries per directory node, 1..61; smaller values give deeper trees from few entries.
  std::size_t node_capacity = kDatNodeMaxEntries;
};

struct DatEntryOptions {
  std::uint32_t bit_flags = 0;  // stored as given, plus bit 0 when `compress` is set
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
  bool compress = false;  // store lrs_compress(bytes) and set bit 0
  // Non-zero: the chain has at most this many blocks, the last carrying the rest of the
  // content as one long run after its link.
  std::uint32_t max_blocks = 0;
};

// A directory node to encode by hand. `count` overrides the stored entry count (it may
// claim more entries than are given, or more than fit).
struct DatNodeSpec {
  std::array<std::uint32_t, kDatNodeSlots> children{};
  std::vector<DatEntry> entries;  // at most 61 are encoded
  std::optional<std::uint32_t> count;
};

// The 80 header bytes, and a node's 1716 bytes.
std::vector<std::uint8_t> encode_dat_header(const DatHeaderFields& h);
std::vector<std::uint8_t> encode_dat_node(const DatNodeSpec& node);

struct DatSummary {
  std::uint32_t root_offset = 0;
  std::uint64_t file_size = 0;
  std::size_t entry_count = 0;  // distinct ids in the directory
  std::size_t node_count = 0;
};

class DatWriter {
 public:
  // Creates or truncates the file.
  static WriteResult<DatWriter> create(const std::filesystem::path& path, DatWriterOptions options = {});

  DatWriter(DatWriter&&) noexcept;
  DatWriter& operator=(DatWriter&&) noexcept;
  ~DatWriter();  // closes the file; without finish() it has no header or directory

  // Stores a file (compressed when asked) as a new chain and lists it in the directory.
  // A repeated id replaces the earlier entry (its blocks stay in the file, unlisted).
  WriteResult<DatEntry> add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                 const DatEntryOptions& options = {});
  // Stores bytes exactly as given (already compressed, or deliberately damaged); bit 0 of
  // the flags is whatever options.bit_flags says.
  WriteResult<DatEntry> add_stored(std::uint32_t id, std::span<const std::uint8_t> stored,
                                   const DatEntryOptions& options = {});
  // Lists an entry without writing anything: offset and size are taken as given.
  void add_entry(const DatEntry& entry);

  // Low-level pieces for hand-built files.
  // Writes content as a chain in the current layout; returns the first block's offset.
  WriteResult<std::uint32_t> write_chain(std::span<const std::uint8_t> content, std::uint32_t max_blocks = 0);
  // Reserves `bytes` bytes (rounded up to whole blocks) at the end of the file.
  WriteResult<std::uint32_t> allocate(std::uint64_t bytes);
  // One block: the link, then the data (not padded).
  WriteResult<void> write_block(std::uint64_t offset, std::uint32_t link, std::span<const std::uint8_t> data);
  // Any bytes at any offset, the header area included (finish() writes the header last).
  WriteResult<void> write_raw(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // finish() then points the header at this node instead of building a directory from
  // the listed entries.
  void set_root_offset(std::uint32_t offset);

  // Writes the directory (a B-tree over the ids: each node holds up to node_capacity
  // entries and k + 1 children, so a pre-order walk meets every entry once), then the
  // header, and closes the file. An empty directory gives root_offset 0.
  WriteResult<DatSummary> finish();

  std::uint32_t block_size() const;
  const std::filesystem::path& path() const;

 private:
  struct Impl;
  explicit DatWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::worldgen
