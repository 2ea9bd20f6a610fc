#pragma once

// Writes an RPK archive in one pass. Payloads go to the file as they are added; the entry
// records stay in memory until finish() writes the namespace metadata and the sorted index
// after the last payload and then replaces the placeholder header at offset 0. Until then
// the placeholder (index offset 0) makes every reader refuse the file, so an archive whose
// writer stopped early is never mistaken for a complete one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnwick/common/fd.hpp"
#include "tarnwick/dat/archive/rpk_format.hpp"
#include "tarnwick/dat/error.hpp"

struct ZSTD_CCtx_s;

namespace tarnwick::dat {

// Largest payload an entry can describe: `size` is a 32-bit field.
inline constexpr std::uint64_t RPK_MAX_ENTRY_SIZE = 0xFFFF'FFFFu;

// Refuses, as Other, an entry the format cannot describe (data of 4 GiB or more) or one
// that would take the archive past the most entries a reader accepts.
DatResult<void> check_rpk_entry_limits(std::string_view ns, std::uint32_t file_id, std::uint64_t data_size,
                                       std::uint64_t entries_before);

class RpkStreamWriter {
 public:
  // Creates or truncates the file (mode 0666 before the umask) and writes the placeholder
  // header. Io when the file cannot be opened, BinRead carrying the I/O error when the
  // header cannot be written.
  static DatResult<RpkStreamWriter> create(const std::filesystem::path& path);
  // Writes into a file the caller opened for writing, empty and at offset 0 (a temporary
  // file to be renamed into place, for instance). The writer owns `fd` from then on, on
  // failure too, and closes it in finish() or when dropped. BinRead as for create.
  static DatResult<RpkStreamWriter> create_in(int fd);

  RpkStreamWriter(RpkStreamWriter&& other) noexcept;
  RpkStreamWriter& operator=(RpkStreamWriter&& other) noexcept;
  RpkStreamWriter(const RpkStreamWriter&) = delete;
  RpkStreamWriter& operator=(const RpkStreamWriter&) = delete;
  // Closes the file without finishing it: the placeholder header stays.
  ~RpkStreamWriter();

  DatResult<void> add(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                      std::vector<std::uint8_t> data);
  // Stores the data as one zstd frame when that is strictly smaller, else raw. Refuses an
  // invalid label, a key already taken, data of 4 GiB or more and an entry beyond the most
  // a reader accepts; a refused call writes nothing. A call whose write fails takes back
  // what it wrote and leaves the key free.
  DatResult<void> write_entry(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id,
                              std::span<const std::uint8_t> data, bool excluded);

  // Writes metadata, index and the final header, and closes the file on every path.
  DatResult<void> finish() &&;

  std::size_t entry_count() const { return entries_.size(); }

 private:
  struct Key {
    ResourceNamespace::Bytes ns;
    std::uint32_t file_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct CCtxFree {
    void operator()(ZSTD_CCtx_s* cctx) const noexcept;
  };

  RpkStreamWriter(common::Fd fd, std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx, const char* no_cctx_reason);
  // The compressed frame when it is strictly shorter than the data, else an empty span.
  std::span<const std::uint8_t> compress_if_smaller(std::string_view ns, std::uint32_t file_id,
                                                    std::span<const std::uint8_t> data);

  common::Fd fd_;
  std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx_;
  const char* no_cctx_reason_ = nullptr;  // why cctx_ is empty: every payload is then stored raw
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_capacity_ = 0;
  std::vector<RpkEntry> entries_;
  std::unordered_set<Key, KeyHash> taken_;
};

}  // namespace tarnwick::dat
