#pragma once

// A DAT file opened for reading: its header (at byte 0x140) and its whole directory, read
// once at open time into a map from file id to entry.
//
// Files and directory nodes are block chains. A block is a 4-byte link to the next block
// (0 ends the chain) followed by block_size - 4 data bytes (computed with 32-bit
// wrap-around); the last block supplies everything still missing as one run after its
// link. A directory node is the first 1716 bytes of a chain: 62 child offsets, an entry
// count k and k 24-byte entries. Slot 0 holding 0 marks a leaf; otherwise slots 0..k lead
// to children, read depth first after the node's own entries. The entry met last wins
// when an id repeats.
//
// The file is mapped read-only once and chains are followed in memory with bounds checks;
// the results and error texts are those of positional reads ("failed to fill whole
// buffer" when a chain leaves the file). Damage that would make a walk endless is reported
// as Corruption: a chain that comes back to one of its own blocks, a directory node
// reached a second time, and a stored size larger than the whole file (no sound chain can
// hold it, so nothing that large is allocated).
//
// A mapped file that shrinks while it is read (or whose pages the storage cannot deliver)
// makes the kernel raise SIGBUS on the next touch of a lost page. The database registers
// its mapping with a process-wide SIGBUS handler, which puts a page of zeros in place of
// the lost one and marks the mapping lost; the read under way then fails with an Io error
// naming the file, and every later read goes through positional reads, which see the file
// as it now is. A SIGBUS elsewhere goes to whatever handled it before.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tarnwick/common/fd.hpp"
#include "tarnwick/dat/dat_file_entry.hpp"
#include "tarnwick/dat/dat_file_map.hpp"
#include "tarnwick/dat/dat_header.hpp"
#include "tarnwick/dat/error.hpp"

namespace tarnwick::dat {

namespace detail {
struct MappedRegion;
}

inline constexpr std::size_t kDatNodeSize = 1716;
inline constexpr std::size_t kDatNodeSlots = 62;
inline constexpr std::size_t kDatNodeMaxEntries = 61;

class DatDatabase {
 public:
  using FileMap = DatFileMap;

  // Mapped is the normal way; Positional reads every link and run with its own pread and
  // exists to check the mapped path against.
  enum class Access { Mapped, Positional };
  enum class Visit { Continue, Stop };

  // Opens the file, reads the header and the whole directory.
  static DatResult<DatDatabase> new_(const std::filesystem::path& path, Access access = Access::Mapped);

  DatDatabase(DatDatabase&& other) noexcept;
  DatDatabase& operator=(DatDatabase&& other) noexcept;
  DatDatabase(const DatDatabase&) = delete;
  DatDatabase& operator=(const DatDatabase&) = delete;
  ~DatDatabase();

  // Reads the tree from the header's root_offset into files(); new_ calls it once.
  DatResult<void> read_directory();
  // Reads the node at `offset` and its whole subtree into files(). 0 reads nothing.
  DatResult<void> read_node(std::uint32_t offset);

  // The first `size` bytes of the chain starting at `offset`. Size 0 reads nothing.
  DatResult<std::vector<std::uint8_t>> read_file_data(std::uint32_t offset, std::uint32_t size) const;
  // A file's content, expanded when its entry is flagged compressed; NotFound for an id
  // the directory does not list.
  DatResult<std::vector<std::uint8_t>> get_file(std::uint32_t id) const;

  // Fetches every listed file once, as get_file would, for loading a whole DAT.
  //
  // f(std::uint32_t id, DatResult<std::vector<std::uint8_t>>&& bytes) -> Visit is called
  // once per id, in the order of the files' first blocks (so the mapping is read front to
  // back), with the file's content or the error get_file would give; returning
  // Visit::Stop ends the walk. Mapped pages that the walk has moved past are handed back
  // to the kernel as it goes, so that the resident part of the mapping stays small while
  // the caller keeps its copies. The order is not the id order and no caller should rely
  // on it. Per-file failures go to f; the result is an error only when the walk itself
  // cannot run, which no open database currently causes.
  template <class F>
  DatResult<void> for_each_file(F&& f) const;

  const DatHeader& header() const { return header_; }
  const FileMap& files() const { return files_; }
  std::uint64_t file_length() const { return length_; }
  bool is_mapped() const { return map_ != nullptr; }

 private:
  DatDatabase() = default;
  DatResult<std::vector<std::uint8_t>> fetch(const DatFileEntry& entry) const;
  // Positions in files() ordered by the entries' offsets, each in the low 32 bits of a
  // key whose high bits are the offset.
  std::vector<std::uint64_t> offset_order() const;
  // Drops the mapped pages wholly inside [begin, end) from this process.
  void release_mapped(std::uint64_t begin, std::uint64_t end) const;
  // Maps in the pages of [begin, end) ahead of reading them.
  void populate_mapped(std::uint64_t begin, std::uint64_t end) const;
  void unmap();
  // Where the mapping was lost, or nothing while it is intact.
  std::optional<std::uint64_t> mapping_lost_at() const;

  std::filesystem::path path_;
  common::Fd file_;
  const std::uint8_t* map_ = nullptr;
  std::unique_ptr<detail::MappedRegion> region_;  // the mapping as the SIGBUS handler sees it
  std::uint64_t length_ = 0;
  DatHeader header_;
  FileMap files_;
};

template <class F>
DatResult<void> DatDatabase::for_each_file(F&& f) const {
  // Pages are mapped in ahead and handed back behind in steps this large: often enough
  // to keep residency low, rarely enough that the system calls cost nothing measurable.
  constexpr std::uint64_t kStep = std::uint64_t{16} << 20;
  std::uint64_t released = 0, populated = 0;
  const std::vector<std::uint64_t> order = offset_order();
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The directory is in reading order, not offset order: fetch entries ahead of use.
    constexpr std::size_t kAhead = 16;
    if (i + kAhead < order.size())
      __builtin_prefetch(&files_.begin()[static_cast<std::uint32_t>(order[i + kAhead])]);
    const DatFileEntry& entry = files_.begin()[static_cast<std::uint32_t>(order[i])].second;
    if (entry.offset + kStep / 2 > populated) {
      populated = std::max<std::uint64_t>(populated, entry.offset);
      populate_mapped(populated, populated + kStep);
      populated += kStep;
    }
    if (f(entry.id, fetch(entry)) == Visit::Stop) break;
    if (entry.offset >= released + kStep) {
      release_mapped(released, entry.offset);
      released = entry.offset;
    }
  }
  release_mapped(0, length_);
  return {};
}

}  // namespace tarnwick::dat
