#pragma once

// One directory entry: 24 bytes — bit_flags, id, offset (first block of the file's chain),
// size (stored bytes), timestamp, version. Bit 0 of bit_flags marks a compressed file.

#include <cstdint>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

inline constexpr std::size_t kDatFileEntrySize = 24;
inline constexpr std::uint32_t kDatFlagCompressed = 1;

struct DatFileEntry {
  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  bool is_compressed() const { return (bit_flags & kDatFlagCompressed) != 0; }
  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

common::ReadResult<DatFileEntry> read_dat_file_entry(common::RecordReader& r);

}  // namespace tarnwick::dat
