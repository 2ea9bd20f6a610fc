#pragma once

// The RPK archive: one file holding many resources, each addressed by a namespace label and
// a 32-bit file id. Everything is little-endian and packed.
//
//   offset 0                          header, 24 bytes (magic "RPK\0", version 2, entry count,
//                                     index offset, metadata size)
//   offset 24                         the stored payloads, back to back, in the order added
//   index_offset - metadata_size      namespace metadata: a uint32 count, then one 40-byte
//                                     record per namespace (label, start index, entry count)
//   index_offset                      entry_count index entries of 60 bytes each, sorted by
//                                     the 32-byte label (bytewise) and then by file id
//
// A payload is stored raw or as one zstd frame. Because the index is sorted, the entries of
// one namespace form one run, and the metadata records tell where each run starts.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarnwick/common/record_reader.hpp"
#include "tarnwick/common/record_writer.hpp"
#include "tarnwick/dat/error.hpp"
#include "tarnwick/dat/resource.hpp"

namespace tarnwick::dat {

// The payload is one zstd frame.
inline constexpr std::uint8_t ENTRY_FLAG_COMPRESSED = 1;
// Set only on request of whoever wrote the entry; loading a whole archive skips such entries.
inline constexpr std::uint8_t ENTRY_FLAG_EXCLUDED = 4;

inline constexpr std::array<std::uint8_t, 4> RPK_MAGIC{'R', 'P', 'K', 0};
inline constexpr std::uint32_t RPK_VERSION = 2;
// The most entries whose index length (60 bytes each) still fits in 32 bits.
inline constexpr std::uint32_t RPK_MAX_ENTRIES = 0xFFFF'FFFFu / 60;

struct RpkHeader {
  static constexpr std::size_t kSize = 24;

  std::array<std::uint8_t, 4> magic = RPK_MAGIC;
  std::uint32_t version = RPK_VERSION;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t metadata_size = 0;

  static common::ReadResult<RpkHeader> read(common::RecordReader& r);
  void write(common::RecordWriter& w) const;
  std::array<std::uint8_t, kSize> to_bytes() const;

  friend bool operator==(const RpkHeader&, const RpkHeader&) = default;
};

struct RpkEntry {
  static constexpr std::size_t kSize = 60;

  ResourceNamespace::Bytes namespace_{};
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;       // length after decompression
  std::uint32_t comp_size = 0;  // stored length; equals size when stored raw
  std::uint8_t flags = 0;
  std::uint8_t storage_id = 0;
  std::uint16_t reserved = 0;

  static common::ReadResult<RpkEntry> read(common::RecordReader& r);
  void write(common::RecordWriter& w) const;
  std::array<std::uint8_t, kSize> to_bytes() const;

  // The stored label, validated.
  DatResult<ResourceNamespace> namespace_id() const;

  friend bool operator==(const RpkEntry&, const RpkEntry&) = default;
};

struct RpkNamespaceIndexEntry {
  static constexpr std::size_t kSize = 40;

  ResourceNamespace::Bytes namespace_{};
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;

  static common::ReadResult<RpkNamespaceIndexEntry> read(common::RecordReader& r);
  void write(common::RecordWriter& w) const;
  std::array<std::uint8_t, kSize> to_bytes() const;

  friend bool operator==(const RpkNamespaceIndexEntry&, const RpkNamespaceIndexEntry&) = default;
};

}  // namespace tarnwick::dat
