#pragma once

// The DAT header: 80 bytes at byte 0x140 of the file, seventeen fields read in order.
// Nothing in it is validated; only block_size and root_offset steer reading (and
// master_map_id is reported as the file's iteration number).

#include <array>
#include <cstdint>

#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

inline constexpr std::uint64_t kDatHeaderOffset = 0x140;
inline constexpr std::size_t kDatHeaderSize = 80;

struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;  // 0: the directory is empty
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};  // raw bytes, not text
  std::uint32_t version_minor = 0;

  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

// Reads the header from a reader positioned at its first byte. A reader that ends inside
// version_string reports "not enough bytes in reader"; elsewhere the cause is the usual
// "failed to fill whole buffer".
common::ReadResult<DatHeader> read_dat_header(common::RecordReader& r);

}  // namespace tarnwick::dat
