#pragma once

// Resource keys, namespace labels and the source interface.
//
// A namespace label is 1 to 32 bytes of UTF-8 without zero bytes. Its fixed form is a
// 32-byte array holding the label followed by zero bytes; that array is also the
// namespace field of archive files.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/common/utf8.hpp"
#include "tarnwick/dat/error.hpp"

namespace tarnwick::dat {

class ResourceNamespace {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // Validates a label given as text: not empty, at most 32 bytes, no zero byte.
  static DatResult<ResourceNamespace> new_(std::string_view label);
  // Validates a stored 32-byte field: zero padding only after the label, label not
  // empty, label valid UTF-8.
  static DatResult<ResourceNamespace> from_bytes(std::span<const std::uint8_t, kSize> bytes);

  std::string_view as_str() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const ResourceNamespace&, const ResourceNamespace&) = default;
  friend auto operator<=>(const ResourceNamespace&, const ResourceNamespace&) = default;

 private:
  explicit ResourceNamespace(const Bytes& b) : bytes_(b) {}
  Bytes bytes_{};
};

// Labels are checked with the common UTF-8 reader.
using common::describe_utf8_error;

// A borrowed lookup key.
struct ResourceKey {
  std::string_view ns;
  std::uint32_t file_id;
};

// Anything that hands out a fresh copy of a resource's bytes by key.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  virtual DatResult<std::vector<std::uint8_t>> get_file_by_key(const ResourceKey& key) const = 0;
};

}  // namespace tarnwick::dat
