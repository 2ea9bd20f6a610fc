#pragma once

// Opens an RPK archive, checks its header and namespace metadata, and fetches resources by
// key. The header, the namespace spans and the whole index (60 bytes an entry, never more
// than the file holds) are read once at open; payloads are read on demand. A lookup is a
// binary search over one namespace's run in memory, then one positional read of the
// payload.
//
// Loading every entry goes through RpkBulkReader (rpk_bulk_reader.hpp) instead: payloads
// read in large sequential steps and decoded with one reused zstd context.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/common/fd.hpp"
#include "tarnwick/dat/archive/rpk_format.hpp"
#include "tarnwick/dat/error.hpp"
#include "tarnwick/dat/resource.hpp"

namespace tarnwick::dat {

class RpkBulkReader;

// Where one namespace's entries sit in the index.
struct RpkNamespaceSpan {
  ResourceNamespace ns;
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;
};

class RpkReader {
 public:
  // Opens the file read-only; PathError when it cannot be opened.
  static DatResult<RpkReader> open(const std::filesystem::path& path);
  // Validates the header and the namespace metadata; the source is dropped on failure.
  static DatResult<RpkReader> from_source(common::Fd source);

  const RpkHeader& header() const { return header_; }
  std::uint64_t file_len() const { return file_len_; }
  std::span<const RpkNamespaceSpan> namespace_spans() const { return spans_; }

  // The index entry at `index`, which must be below header().entry_count.
  DatResult<RpkEntry> read_entry_at(std::uint32_t index) const;
  // The entry's bytes, decompressed when the entry is flagged compressed.
  DatResult<std::vector<std::uint8_t>> read_entry_data(const RpkEntry& entry) const;
  // Looks the key up and returns its bytes; NotFound carrying `file_id` when absent.
  DatResult<std::vector<std::uint8_t>> get_file_in_namespace(std::string_view ns,
                                                             std::uint32_t file_id) const;
  // The index entry get_file_in_namespace reads for a key. The search probes the run of
  // the namespace's span exactly as a sorted index requires; where a damaged index holds a
  // key twice or out of order, it settles on whichever entry (or NotFound) those probes
  // reach. The entries' own label fields are not compared: the span decides.
  DatResult<RpkEntry> find_entry(std::string_view ns, std::uint32_t file_id) const;
  DatResult<RpkEntry> find_entry(const ResourceNamespace& ns, std::uint32_t file_id) const;

  // Decodes exactly one zstd frame into at most `expected` bytes. A frame that would
  // produce more fails; one that produces fewer succeeds with the shorter result. The
  // error is zstd's description.
  static std::expected<std::vector<std::uint8_t>, std::string> decompress_zstd(
      std::span<const std::uint8_t> stored, std::size_t expected);

 private:
  friend class RpkBulkReader;

  RpkReader(common::Fd source, const RpkHeader& header, std::uint64_t file_len, std::vector<RpkNamespaceSpan> spans,
            std::vector<std::uint8_t> index)
      : source_(std::move(source)),
        header_(header),
        file_len_(file_len),
        spans_(std::move(spans)),
        index_(std::move(index)) {}

  std::uint32_t file_id_at(std::uint32_t index) const;

  common::Fd source_;
  RpkHeader header_;
  std::uint64_t file_len_ = 0;
  std::vector<RpkNamespaceSpan> spans_;
  std::vector<std::uint8_t> index_;  // entry_count records of 60 bytes, as stored
};

}  // namespace tarnwick::dat
