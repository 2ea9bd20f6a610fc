#pragma once

// A cursor over a byte span that reads packed little-endian records.
//
// A failed read yields a ReadError: the cause ("failed to fill whole buffer" when the
// bytes run out) plus one context line per enclosing record, innermost first, in the
// form "While parsing field 'bit_flags' in DatFileEntry". Record read functions name
// their fields next to the reads:
//
//   auto rec = r.record("Stab");
//   s.id    = TRY(rec.field("id",    [&] { return r.u32(); }));
//   s.frame = TRY(rec.field("frame", [&] { return read_frame(r); }));
//
// A field that fails puts the reader back to where its record began, so a failed
// record never leaves the cursor in the middle of itself.

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::common {

inline constexpr std::string_view kUnexpectedEof = "failed to fill whole buffer";

struct ReadError {
  std::string cause;
  std::vector<std::string> context;  // innermost record first
  std::size_t position = 0;          // reader position the error was recorded at

  // The cause, then each context line on a line of its own.
  std::string display() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

class RecordReader;

class RecordScope {
 public:
  RecordScope(RecordReader& reader, std::string_view record);

  // Runs one field read. On failure adds the context line for this field and puts the
  // reader back to the start of the record.
  template <class F>
  auto field(std::string_view name, F&& read) -> decltype(read());

  std::size_t start() const { return start_; }

 private:
  RecordReader& reader_;
  std::string_view record_;
  std::size_t start_;
};

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> data, std::size_t position = 0)
      : data_(data), pos_(position) {}

  std::size_t position() const { return pos_; }
  void seek(std::size_t position) { pos_ = position; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  std::span<const std::uint8_t> data() const { return data_; }

  ReadResult<std::uint8_t> u8() { return scalar<std::uint8_t>(); }
  ReadResult<std::uint16_t> u16() { return scalar<std::uint16_t>(); }
  ReadResult<std::uint32_t> u32() { return scalar<std::uint32_t>(); }
  ReadResult<std::uint64_t> u64() { return scalar<std::uint64_t>(); }
  ReadResult<std::int32_t> i32() { return scalar<std::int32_t>(); }
  ReadResult<float> f32() { return scalar<float>(); }

  // n bytes as a view into the buffer.
  ReadResult<std::span<const std::uint8_t>> bytes(std::size_t n);
  // Moves forward n bytes without reading them; the bytes need not exist.
  void skip(std::size_t n) { pos_ += n; }

  // An error at the current position with the given cause and no context yet.
  ReadError error(std::string cause) const { return ReadError{std::move(cause), {}, pos_}; }
  ReadError eof() const { return error(std::string(kUnexpectedEof)); }

  // True when `count` items of at least `item_size` bytes each can still fit. Used before
  // reserving storage for a count read from data.
  bool can_hold(std::uint64_t count, std::uint64_t item_size) const {
    return item_size == 0 || count <= remaining() / item_size;
  }

  RecordScope record(std::string_view name) { return RecordScope(*this, name); }

  // Runs `read`, a record whose own fields carry no context; on failure puts the reader
  // back where the record began, as a failed field of a named record does.
  template <class F>
  auto restoring(F&& read) -> decltype(read()) {
    const std::size_t start = pos_;
    auto result = read();
    if (!result) [[unlikely]] pos_ = start;
    return result;
  }

 private:
  template <class T>
  ReadResult<T> scalar() {
    if (remaining() < sizeof(T)) return std::unexpected(eof());
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));  // the host is little-endian
    pos_ += sizeof(T);
    return v;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

inline RecordScope::RecordScope(RecordReader& reader, std::string_view record)
    : reader_(reader), record_(record), start_(reader.position()) {}

template <class F>
auto RecordScope::field(std::string_view name, F&& read) -> decltype(read()) {
  auto result = read();
  if (!result) [[unlikely]] {
    result.error().context.push_back(fmt::format("While parsing field '{}' in {}", name, record_));
    reader_.seek(start_);
  }
  return result;
}

// Little-endian loads from raw memory, for hot paths that do not need a reader.
inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace tarnwick::common
