#pragma once

// ToolError: the error of every bake step. Shown only in its debug form, e.g.
// Validation("--eor-portal or --input required") or DatOpen("in.dat", "IO error: ...").

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

namespace kestrand {

class ToolError {
 public:
  struct DatOpen { std::filesystem::path path; std::string text; };
  struct RpkWrite { std::filesystem::path path; std::string text; };
  struct Validation { std::string text; };
  using Variant = std::variant<DatOpen, RpkWrite, Validation>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ToolError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: variants convert implicitly

  static ToolError validation(std::string text) { return Validation{std::move(text)}; }

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V& as() const { return std::get<V>(v_); }

  // Variant name, "(", the fields in debug form separated by ", ", ")".
  std::string debug() const;

 private:
  Variant v_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace kestrand
