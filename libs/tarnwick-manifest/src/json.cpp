/*
 * Renders both manifest schemas as indented JSON through RapidJSON's PrettyWriter. StringSink is
 * the writer's output stream and fills the caller's string. JsonOut wraps the writer and turns
 * each failed key or string write into an error naming the place in the document. Both to_json
 * overloads write members in a fixed order and stop at the first failure through TRY, returning
 * only the error. The v1 text is sized up front by estimated_size; the v2 text starts at 1024
 * bytes and grows.
 */
#include "tarnwick/manifest/json.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

// Strings are checked to be UTF-8 as they are written. PrettyWriter in this RapidJSON
// release does not pass its own flags on to the writer it wraps, so the default is set.
#define RAPIDJSON_WRITE_DEFAULT_FLAGS ::rapidjson::kWriteValidateEncodingFlag
// Both macros must come before the RapidJSON include, which reads them; this one enables the
// std::string overloads.
#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/prettywriter.h>

#include "tarnwick/common/try.hpp"

namespace tarnwick::manifest {

namespace {

// Writes straight into the result, so the text is built in one buffer and never copied.
// RapidJSON reserves room before most writes and then puts characters unchecked; the
// PutReserve/PutUnsafe overloads below (found by argument-dependent lookup) take that path.
// `out` runs ahead of the text; finish() trims it.
class StringSink {
 public:
  using Ch = char;
  explicit StringSink(std::string& out, std::size_t expected) : out_(out) {
    // At least 256 bytes, so a small document or a zero estimate still starts with room.
    out_.resize(std::max<std::size_t>(expected, 256));
  }
  void reserve(std::size_t n) {
    // Grows to the larger of double the size or exactly what is needed: with size 256, len_ 250
    // and n 10, the buffer becomes 512.
    if (out_.size() - len_ < n) out_.resize(std::max(out_.size() * 2, len_ + n));
  }
  // Writes without a bounds check; this is sound only because reserve already covered the
  // character.
  void put_unchecked(char c) { out_[len_++] = c; }
  void Put(char c) {
    reserve(1);
    put_unchecked(c);
  }
  void Flush() {}
  // Drops the unused tail beyond the written text; it must run after the last write.
  void finish() { out_.resize(len_); }

 private:
  std::string& out_;
  std::size_t len_ = 0;
};

// The two overloads must stay together: PutUnsafe has no bounds check and relies on PutReserve
// having grown the buffer.
[[maybe_unused]] inline void PutReserve(StringSink& s, std::size_t n) { s.reserve(n); }
[[maybe_unused]] inline void PutUnsafe(StringSink& s, char c) { s.put_unchecked(c); }

class JsonOut {
 public:
  // sink_ is declared before writer_, so it is built first; writer_ holds a reference to it.
  JsonOut(std::string& out, std::size_t expected) : sink_(out, expected), writer_(sink_) {
    writer_.SetIndent(' ', 2);
  }
  void finish() { sink_.finish(); }

  // Each write names the place it fills ("shards[3].url") so a failure can say where.
  template <typename Where>
  std::expected<void, std::string> key(std::string_view name, const Where& where) {
    // `where` is called only on failure, so building the path costs nothing when writes succeed.
    return checked(writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())), where);
  }

  template <typename Where>
  std::expected<void, std::string> string(std::string_view s, const Where& where) {
    // SizeType is 32 bits, so a text of 4 GiB or more is refused here before the cast would cut
    // its length.
    if (s.size() > std::numeric_limits<rapidjson::SizeType>::max())
      return std::unexpected(fmt::format("string too long in {}", where()));
    return checked(writer_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())), where);
  }

  template <typename Where>
  std::expected<void, std::string> member(std::string_view name, std::string_view value,
                                          const Where& where) {
    if (auto r = key(name, where); !r) return r;
    return string(value, where);
  }

  // Number writes carry no UTF-8 check, so their result is not returned.
  void member(std::string_view name, std::uint64_t value) {
    writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writer_.Uint64(value);
  }

  void null_member(std::string_view name) {
    writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writer_.Null();
  }

  void start_object(std::string_view name) {
    writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writer_.StartObject();
  }
  void start_array(std::string_view name) {
    writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writer_.StartArray();
  }
  void start_object() { writer_.StartObject(); }
  void end_object() { writer_.EndObject(); }
  void end_array() { writer_.EndArray(); }

 private:
  template <typename Where>
  static std::expected<void, std::string> checked(bool ok, const Where& where) {
    if (ok) return {};
    return std::unexpected(fmt::format("invalid UTF-8 in {}", where()));
  }

  StringSink sink_;
  rapidjson::PrettyWriter<StringSink> writer_;
};

// The lambda keeps the view, so `path` must outlive it; every caller passes a string literal.
auto at(std::string_view path) {
  return [path] { return std::string(path); };
}

void write_source(JsonOut& j, const ManifestSource& s) {
  j.start_object("source");
  j.member("portal_dat_iteration", s.portal_dat_iteration);
  j.member("cell_dat_iteration", s.cell_dat_iteration);
  j.member("local_dat_iteration", s.local_dat_iteration);
  j.end_object();
}

std::expected<void, std::string> write_boot_pack_head(JsonOut& j, std::string_view url,
                                                      std::uint64_t size,
                                                      std::string_view sha256) {
  TRY(j.member("url", url, at("boot_pack.url")));
  j.member("size", size);
  TRY(j.member("sha256", sha256, at("boot_pack.sha256")));
  return {};
}

// Key texts plus the fixed text of one shard member, so the buffer is sized once.
std::size_t estimated_size(const Manifest& m) {
  // 512 bytes cover the fixed text outside the shards: version, source, boot_pack keys and the
  // brackets.
  std::size_t n = 512 + m.generated_at.size() + m.boot_pack.url.size() + m.boot_pack.sha256.size();
  for (const auto& c : m.boot_pack.covers) n += c.size() + 8;
  // For key "eor/portal:0x06000000" (21), a 64-character hash and a 75-character URL, this adds
  // 240 bytes, so 600,000 shards reserve about 144 MB.
  for (const auto& [key, e] : m.shards) n += key.size() + e.sha256.size() + e.url.size() + 80;
  return n;
}

}  // namespace

std::expected<std::string, std::string> to_json(const Manifest& m) {
  std::string out;
  JsonOut j(out, estimated_size(m));

  j.start_object();
  // The version is written from the struct as held.
  j.member("version", m.version);
  TRY(j.member("generated_at", m.generated_at, at("generated_at")));
  write_source(j, m.source);

  j.start_object("boot_pack");
  TRY(write_boot_pack_head(j, m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256));
  // covers is always written, as [] when empty.
  j.start_array("covers");
  for (std::size_t i = 0; i < m.boot_pack.covers.size(); ++i)
    TRY(j.string(m.boot_pack.covers[i],
                      [i] { return fmt::format("boot_pack.covers[{}]", i); }));
  j.end_array();
  j.end_object();

  j.start_object("shards");
  for (std::size_t i = 0; i < m.shards.size(); ++i) {
    const auto& [key, e] = m.shards[i];
    // The key is named by its index because it may be the invalid text; the member lambdas below
    // quote the key with fmt's escaping.
    TRY(j.key(key, [i] { return fmt::format("shards key [{}]", i); }));
    j.start_object();
    TRY(j.member("sha256", e.sha256, [&] { return fmt::format("shards[{:?}].sha256", key); }));
    j.member("size", e.size);
    TRY(j.member("url", e.url, [&] { return fmt::format("shards[{:?}].url", key); }));
    j.end_object();
  }
  j.end_object();

  j.end_object();
  j.finish();
  return out;
}

std::expected<std::string, std::string> to_json(const ManifestV2& m) {
  std::string out;
  JsonOut j(out, 1024);

  j.start_object();
  j.member("version", m.version);
  TRY(j.member("generated_at", m.generated_at, at("generated_at")));
  write_source(j, m.source);

  j.start_object("boot_pack");
  TRY(write_boot_pack_head(j, m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256));
  j.end_object();

  j.member("catalog_version", m.catalog_version);
  j.start_array("namespaces");
  for (std::size_t i = 0; i < m.namespaces.size(); ++i)
    TRY(j.string(m.namespaces[i], [i] { return fmt::format("namespaces[{}]", i); }));
  j.end_array();

  TRY(j.member("shard_url_template", m.shard_url_template, at("shard_url_template")));
  // The member is always written, as null when absent; read_v2 requires it as a text or null.
  if (m.catalog_url_template)
    TRY(j.member("catalog_url_template", *m.catalog_url_template,
                      at("catalog_url_template")));
  else
    j.null_member("catalog_url_template");

  j.end_object();
  j.finish();
  return out;
}

}  // namespace tarnwick::manifest
