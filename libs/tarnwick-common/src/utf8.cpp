/*
 * Decodes one UTF-8 sequence at a time. The lead byte chooses the length and the allowed range of
 * the second byte. describe_utf8_error walks a text with the decoder to name the first bad
 * sequence.
 */
#include "tarnwick/common/utf8.hpp"

#include <fmt/format.h>

namespace tarnwick::common {

std::expected<Utf8Char, Utf8Fault> decode_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t b0 = bytes[0];
  if (b0 < 0x80) return Utf8Char{b0, 1};

  std::size_t length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes 80 to BF, and also C0, C1 and F5 to FF, never lead, so each of them is a
    // one-byte fault.
    return std::unexpected(Utf8Fault{1, false});
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Running out after i good bytes gives an incomplete fault of length i; E2 82 gives 2.
    if (i >= bytes.size()) return std::unexpected(Utf8Fault{i, true});
    const std::uint8_t b = bytes[i];
    // A bad byte at index i ends the fault just before it: E2 82 41 is a fault of 2, and the next
    // sequence starts at the 41.
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return std::unexpected(Utf8Fault{i, false});
    cp = (cp << 6) | (b & 0x3F);
  }
  return Utf8Char{cp, length};
}

std::string describe_utf8_error(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = decode_utf8(bytes.subspan(i));
    if (c) {
      i += c->length;
      continue;
    }
    // Only the first fault is described; an incomplete one can only sit at the end of the text.
    if (c.error().incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.error().length, i);
  }
  return {};
}

}  // namespace tarnwick::common
