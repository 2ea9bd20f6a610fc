#include "tarnwick/dat/resource.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

namespace tarnwick::dat {

namespace {

std::size_t label_length(std::span<const std::uint8_t> bytes) {
  auto zero = std::find(bytes.begin(), bytes.end(), 0);
  return static_cast<std::size_t>(zero - bytes.begin());
}

}  // namespace

std::string describe_utf8_error(std::span<const std::uint8_t> v) {
  const std::size_t len = v.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t n) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, i);
  };
  auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < len) {
    const std::uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    if (width == 0) return invalid(1);
    if (i + 1 >= len) return incomplete();
    const std::uint8_t second = v[i + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = cont(second);
    } else if (width == 3) {
      if (first == 0xE0) second_ok = second >= 0xA0 && second <= 0xBF;
      else if (first == 0xED) second_ok = second >= 0x80 && second <= 0x9F;
      else second_ok = cont(second);
    } else {
      if (first == 0xF0) second_ok = second >= 0x90 && second <= 0xBF;
      else if (first == 0xF4) second_ok = second >= 0x80 && second <= 0x8F;
      else second_ok = cont(second);
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < width; ++k) {
      if (i + k >= len) return incomplete();
      if (!cont(v[i + k])) return invalid(static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(width);
  }
  return {};
}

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
  Bytes b{};
  std::copy(label.begin(), label.end(), b.begin());
  return ResourceNamespace(b);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  const std::size_t n = label_length(bytes);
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
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return ResourceNamespace(b);
}

std::string_view ResourceNamespace::as_str() const {
  return {reinterpret_cast<const char*>(bytes_.data()), label_length(bytes_)};
}

}  // namespace tarnwick::dat
