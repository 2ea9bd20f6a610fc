#pragma once

// Opens an RPK archive, checks its header and namespace metadata, and fetches resources by
// key. Only the header and the namespace spans are held in memory; index entries and
// payloads are read on demand with positional reads, so a lookup costs about log2(n)
// reads of 60 bytes within one namespace's run plus one read of the payload.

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

  // Decodes exactly one zstd frame into at most `expected` bytes. A frame that would
  // produce more fails; one that produces fewer succeeds with the shorter result. The
  // error is zstd's description.
  static std::expected<std::vector<std::uint8_t>, std::string> decompress_zstd(
      std::span<const std::uint8_t> stored, std::size_t expected);

 private:
  RpkReader(common::Fd source, const RpkHeader& header, std::uint64_t file_len, std::vector<RpkNamespaceSpan> spans)
      : source_(std::move(source)), header_(header), file_len_(file_len), spans_(std::move(spans)) {}

  common::Fd source_;
  RpkHeader header_;
  std::uint64_t file_len_ = 0;
  std::vector<RpkNamespaceSpan> spans_;
};

}  // namespace tarnwick::dat
