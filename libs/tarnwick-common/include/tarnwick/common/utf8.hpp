#pragma once

// UTF-8 as the checks of this code base read it, one sequence at a time: shortest forms
// only, no surrogates, nothing above U+10FFFF. A bad sequence is measured by the maximal
// subpart rule that common decoders follow: the bytes that could still have begun a valid
// sequence count as one fault, and the next sequence starts after them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tarnwick::common {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // 1 to 4 bytes
};

struct Utf8Fault {
  std::size_t length;  // the bytes of the bad sequence, at least 1
  bool incomplete;     // the text ends inside a sequence that was valid so far
};

// The sequence at the start of `bytes`, which must not be empty.
std::expected<Utf8Char, Utf8Fault> decode_utf8(std::span<const std::uint8_t> bytes);

// Describes the first bad sequence: "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}". An empty text when all is valid.
std::string describe_utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::common
