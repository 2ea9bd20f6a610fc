#pragma once

// The writing twin of RecordReader: appends packed little-endian fields to a growing
// buffer, in the order a record's table lists them, so that an encoder reads like the
// matching read function:
//
//   w.u32(h.version).u32(h.entry_count).u64(h.index_offset);
//
// Values are stored through memcpy, like the reader's loads: the host is little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick::common {

class RecordWriter {
 public:
  RecordWriter() = default;
  // Goes on appending to bytes written before.
  explicit RecordWriter(std::vector<std::uint8_t> start) : buf_(std::move(start)) {}

  RecordWriter& u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  RecordWriter& u16(std::uint16_t v) { return scalar(v); }
  RecordWriter& u32(std::uint32_t v) { return scalar(v); }
  RecordWriter& u64(std::uint64_t v) { return scalar(v); }
  RecordWriter& i32(std::int32_t v) { return scalar(v); }
  RecordWriter& f32(float v) { return scalar(v); }
  RecordWriter& bytes(std::span<const std::uint8_t> b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
  }
  RecordWriter& zeros(std::size_t n) {
    buf_.resize(buf_.size() + n, 0);
    return *this;
  }

  void reserve(std::size_t n) { buf_.reserve(n); }
  void clear() { buf_.clear(); }  // keeps the capacity
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  const std::vector<std::uint8_t>& data() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

  // Overwrites four bytes at `offset` of an encoded record (the record must be long enough).
  static void patch_u32(std::vector<std::uint8_t>& record, std::size_t offset, std::uint32_t v) {
    (void)record.at(offset + 3);  // bounds-checked like the rest of the record
    std::memcpy(record.data() + offset, &v, 4);
  }

 private:
  template <class T>
  RecordWriter& scalar(T v) {
    const std::size_t at = buf_.size();
    buf_.resize(at + sizeof(T));
    std::memcpy(buf_.data() + at, &v, sizeof(T));
    return *this;
  }

  std::vector<std::uint8_t> buf_;
};

}  // namespace tarnwick::common
