#pragma once

// DatError: the one error type of the resource library. A closed set of variants, each
// with its payload and a fixed display text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "tarnwick/common/io_error.hpp"
#include "tarnwick/common/record_reader.hpp"

namespace tarnwick::dat {

using common::IoError;
using common::ReadError;

class DatError {
 public:
  struct Io { IoError error; };
  struct BinRead { ReadError error; };
  struct NotFound { std::uint32_t file_id; };
  struct DuplicateNamespacedId { std::string ns; std::uint32_t file_id; };
  struct InvalidMagic { std::string format; };
  struct UnsupportedVersion { std::uint32_t version; };
  struct InvalidNamespace { std::string reason; };
  struct Corruption { std::string message; };
  struct DecompressionFailed { std::uint32_t file_id; };
  struct PathError { std::filesystem::path path; IoError source; };
  struct Other { std::string message; };

  // Alternatives in declaration order; index() gives the variant number.
  using Variant = std::variant<Io, BinRead, NotFound, DuplicateNamespacedId, InvalidMagic,
                               UnsupportedVersion, InvalidNamespace, Corruption,
                               DecompressionFailed, PathError, Other>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DatError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: variants convert implicitly
  DatError(IoError e) : v_(Io{std::move(e)}) {}        // NOLINT: I/O errors become Io
  DatError(ReadError e) : v_(BinRead{std::move(e)}) {} // NOLINT: reader errors become BinRead

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V& as() const { return std::get<V>(v_); }

  std::string display() const;

 private:
  Variant v_;
};

template <class T>
using DatResult = std::expected<T, DatError>;

}  // namespace tarnwick::dat
