/*
 * Out-of-line parts of RecordReader; the static_assert stops the build on a big-endian host,
 * because scalars are copied as stored.
 */
#include "tarnwick/common/record_reader.hpp"

static_assert(std::endian::native == std::endian::little, "records are read with memcpy");

namespace tarnwick::common {

std::string ReadError::display() const {
  std::string out = cause;
  for (const auto& line : context) {
    out += '\n';
    out += line;
  }
  return out;
}

ReadResult<std::span<const std::uint8_t>> RecordReader::bytes(std::size_t n) {
  // A failed read leaves the position where it was; a view points into the caller's buffer.
  if (remaining() < n) return std::unexpected(eof());
  auto view = data_.subspan(pos_, n);
  pos_ += n;
  return view;
}

}  // namespace tarnwick::common
