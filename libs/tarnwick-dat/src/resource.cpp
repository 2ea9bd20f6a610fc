/*
 * ResourceNamespace keeps a label in a fixed kSize-byte array, zero-padded after the text. new_
 * builds one from a string, and from_bytes checks raw padded bytes: everything after the first
 * zero must be zero, the label must not be empty, and it must be valid UTF-8. as_str reads the
 * text back up to the first zero or the end of the array.
 */
#include "tarnwick/dat/resource.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

namespace tarnwick::dat {

namespace {

// Returns the index of the first zero byte, or the full span length when there is none. A label of
// exactly kSize bytes has no terminator.
std::size_t label_length(std::span<const std::uint8_t> bytes) {
  auto zero = std::find(bytes.begin(), bytes.end(), 0);
  return static_cast<std::size_t>(zero - bytes.begin());
}

}  // namespace

DatResult<ResourceNamespace> ResourceNamespace::new_(std::string_view label) {
  if (label.empty()) return std::unexpected(DatError::InvalidNamespace{"namespace label cannot be empty"});
  if (label.size() > kSize) {
    return std::unexpected(
        DatError::InvalidNamespace{fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)});
  }
  if (label.find('\0') != std::string_view::npos) {
    return std::unexpected(
        DatError::InvalidNamespace{fmt::format("namespace label '{}' contains a NUL byte", label)});
  }
  // The array is zero-initialised, so every byte after a shorter label is already the required
  // padding.
  Bytes b{};
  std::copy(label.begin(), label.end(), b.begin());
  return ResourceNamespace(b);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  const std::size_t n = label_length(bytes);
  // Every byte after the first zero must also be zero. For example, 'a','b',0,'c' gives n = 2 and
  // is rejected because of 'c'.
  if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end(),
                  [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(
        DatError::InvalidNamespace{"namespace bytes must be zero-padded without embedded trailing data"});
  }
  if (n == 0) return std::unexpected(DatError::InvalidNamespace{"namespace label cannot be empty"});
  if (auto why = describe_utf8_error(bytes.first(n)); !why.empty()) {
    return std::unexpected(
        DatError::InvalidNamespace{fmt::format("namespace bytes are not valid UTF-8: {}", why)});
  }
  Bytes b{};
  // All kSize bytes are copied; the check above guarantees the tail after the label is zero.
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return ResourceNamespace(b);
}

std::string_view ResourceNamespace::as_str() const {
  return {reinterpret_cast<const char*>(bytes_.data()), label_length(bytes_)};
}

}  // namespace tarnwick::dat
