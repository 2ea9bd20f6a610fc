#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarnwick/dat/archive/rpk_reader.hpp"

namespace tarnwick::dat {

// Reads the data of many entries of one archive in a single pass, as read_entry_data
// would give them, byte for byte and error for error. Payloads come through a window
// filled by large sequential reads: an archive whose payloads follow the index order (the
// bake adds its resources in key order) is read front to back. A payload outside the
// window that does not continue the pass is read on its own, so an archive stored in any
// other order costs one read per payload, and one larger than the window goes into a
// buffer of its size. Compressed payloads are decoded with one zstd context, reused,
// straight into the storage the caller hands out for the entry's data: no copy between.
//
// The reader must outlive this object. Like the reader, it serves one thread.
class RpkBulkReader {
 public:
  static constexpr std::size_t kDefaultWindow = std::size_t{1} << 20;

  explicit RpkBulkReader(const RpkReader& reader, std::size_t window = kDefaultWindow);
  RpkBulkReader(RpkBulkReader&&) noexcept;
  RpkBulkReader& operator=(RpkBulkReader&&) noexcept;
  ~RpkBulkReader();

  // The entry's data. `room(n)` is called once the data is known to be n bytes long if it
  // decodes as the entry claims, and must return a writable span of exactly n bytes; the
  // data is written there and that span returned. On an error `room` may or may not have
  // been called, and what it handed out holds nothing useful.
  template <class Room>
  DatResult<std::span<const std::uint8_t>> read(const RpkEntry& entry, Room&& room) {
    auto length = prepare(entry);
    if (!length) return std::unexpected(std::move(length).error());
    const std::span<std::uint8_t> out = room(*length);
    if (auto filled = fill(entry, out); !filled) return std::unexpected(std::move(filled).error());
    return std::span<const std::uint8_t>(out);
  }

 private:
  struct DecoderContext;

  // Checks the entry's range, brings its stored bytes into view and returns the length of
  // its data, or the error read_entry_data gives for it.
  DatResult<std::size_t> prepare(const RpkEntry& entry);
  // Writes the data of the entry just prepared into `out`.
  DatResult<void> fill(const RpkEntry& entry, std::span<std::uint8_t> out);
  DatResult<void> load(std::uint64_t offset, std::uint32_t length);

  const RpkReader* reader_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
  std::vector<std::uint8_t> large_;          // a payload larger than the window
  std::span<const std::uint8_t> stored_;     // the prepared entry's stored bytes
  std::unique_ptr<DecoderContext> decoder_;  // made on first use
};

}  // namespace tarnwick::dat
