/*
 * Parses manifest.json with RapidJSON into a Manifest or a ManifestV2. parse_manifest checks
 * syntax and UTF-8, reads `version`, and passes the document to read_v1 or read_v2. These pull
 * each member through small typed getters. Every getter takes the parent path and the member name,
 * so an error reads like member "boot_pack.size" is missing. Errors pass straight up through TRY:
 * the first one ends the parse and nothing partial is returned.
 */
#include "tarnwick/manifest/json_read.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

// The manifest library stands alone, so it keeps its own copy of the early-return helper.
#define TRY(...)                                                        \
  __extension__({                                                       \
    auto&& try_result_ = (__VA_ARGS__);                                 \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                     \
  })

namespace tarnwick::manifest {
namespace {

using Value = rapidjson::Value;
template <class T>
using Res = std::expected<T, std::string>;

std::string join(std::string_view parent, std::string_view name) {
  // Top-level members have an empty parent, giving "version" rather than ".version".
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

Res<const Value*> member(const Value& obj, std::string_view parent, std::string_view name) {
  // Looked up by name with an explicit length, so `name` need not end in a NUL.
  const auto it = obj.FindMember(Value(name.data(), static_cast<rapidjson::SizeType>(name.size())));
  if (it == obj.MemberEnd())
    return std::unexpected(fmt::format("member \"{}\" is missing", join(parent, name)));
  return &it->value;
}

Res<const Value*> object(const Value& obj, std::string_view parent, std::string_view name) {
  const Value* v = TRY(member(obj, parent, name));
  if (!v->IsObject())
    return std::unexpected(fmt::format("member \"{}\" is not an object", join(parent, name)));
  return v;
}

Res<const Value*> array(const Value& obj, std::string_view parent, std::string_view name) {
  const Value* v = TRY(member(obj, parent, name));
  if (!v->IsArray())
    return std::unexpected(fmt::format("member \"{}\" is not an array", join(parent, name)));
  return v;
}

Res<std::string> text(const Value& obj, std::string_view parent, std::string_view name) {
  const Value* v = TRY(member(obj, parent, name));
  if (!v->IsString())
    return std::unexpected(fmt::format("member \"{}\" is not a text", join(parent, name)));
  // Copied with its stored length, so an embedded NUL is kept.
  return std::string(v->GetString(), v->GetStringLength());
}

Res<std::uint64_t> u64(const Value& obj, std::string_view parent, std::string_view name) {
  const Value* v = TRY(member(obj, parent, name));
  // Refuses negative numbers and non-integers as well as values beyond 64 bits.
  if (!v->IsUint64())
    return std::unexpected(
        fmt::format("member \"{}\" is not an unsigned 64-bit integer", join(parent, name)));
  return v->GetUint64();
}

Res<std::uint32_t> u32(const Value& obj, std::string_view parent, std::string_view name) {
  const Value* v = TRY(member(obj, parent, name));
  // Values above 4294967295 are refused here rather than truncated.
  if (!v->IsUint())
    return std::unexpected(
        fmt::format("member \"{}\" is not an unsigned 32-bit integer", join(parent, name)));
  return v->GetUint();
}

Res<std::vector<std::string>> texts(const Value& obj, std::string_view parent, std::string_view name) {
  const Value* arr = TRY(array(obj, parent, name));
  std::vector<std::string> out;
  out.reserve(arr->Size());
  for (rapidjson::SizeType i = 0; i < arr->Size(); ++i) {
    const Value& e = (*arr)[i];
    if (!e.IsString())
      return std::unexpected(fmt::format("member \"{}[{}]\" is not a text", join(parent, name), i));
    out.emplace_back(e.GetString(), e.GetStringLength());
  }
  return out;
}

Res<ManifestSource> read_source(const Value& doc) {
  // source must be an object holding all three iterations.
  const Value* s = TRY(object(doc, "", "source"));
  ManifestSource out;
  out.portal_dat_iteration = TRY(u32(*s, "source", "portal_dat_iteration"));
  out.cell_dat_iteration = TRY(u32(*s, "source", "cell_dat_iteration"));
  out.local_dat_iteration = TRY(u32(*s, "source", "local_dat_iteration"));
  return out;
}

Res<Manifest> read_v1(const Value& doc) {
  Manifest m;
  m.version = 1;
  m.generated_at = TRY(text(doc, "", "generated_at"));
  m.source = TRY(read_source(doc));
  const Value* boot = TRY(object(doc, "", "boot_pack"));
  m.boot_pack.url = TRY(text(*boot, "boot_pack", "url"));
  m.boot_pack.size = TRY(u64(*boot, "boot_pack", "size"));
  m.boot_pack.sha256 = TRY(text(*boot, "boot_pack", "sha256"));
  m.boot_pack.covers = TRY(texts(*boot, "boot_pack", "covers"));
  const Value* shards = TRY(object(doc, "", "shards"));
  // Reserved from the member count, so the vector is allocated once even for a million shards.
  m.shards.reserve(shards->MemberCount());
  for (auto it = shards->MemberBegin(); it != shards->MemberEnd(); ++it) {
    std::string key(it->name.GetString(), it->name.GetStringLength());
    // Used as the parent path, so a bad shard reads as member "shards.eor/portal:0x0600127D.size".
    const std::string where = fmt::format("shards.{}", key);
    if (!it->value.IsObject())
      return std::unexpected(fmt::format("member \"{}\" is not an object", where));
    ShardEntry e;
    e.sha256 = TRY(text(it->value, where, "sha256"));
    e.size = TRY(u64(it->value, where, "size"));
    e.url = TRY(text(it->value, where, "url"));
    m.shards.emplace_back(std::move(key), std::move(e));
  }
  return m;
}

Res<ManifestV2> read_v2(const Value& doc) {
  ManifestV2 m;
  m.version = 2;
  m.generated_at = TRY(text(doc, "", "generated_at"));
  m.source = TRY(read_source(doc));
  const Value* boot = TRY(object(doc, "", "boot_pack"));
  m.boot_pack.url = TRY(text(*boot, "boot_pack", "url"));
  m.boot_pack.size = TRY(u64(*boot, "boot_pack", "size"));
  m.boot_pack.sha256 = TRY(text(*boot, "boot_pack", "sha256"));
  m.catalog_version = TRY(u32(doc, "", "catalog_version"));
  m.namespaces = TRY(texts(doc, "", "namespaces"));
  m.shard_url_template = TRY(text(doc, "", "shard_url_template"));
  // The member must be present but may be null; absence is an error, and to_json always writes it.
  const Value* cat = TRY(member(doc, "", "catalog_url_template"));
  if (cat->IsString())
    m.catalog_url_template = std::string(cat->GetString(), cat->GetStringLength());
  else if (!cat->IsNull())
    return std::unexpected(std::string("member \"catalog_url_template\" is neither a text nor null"));
  return m;
}

}  // namespace

std::expected<AnyManifest, std::string> parse_manifest(std::string_view text) {
  rapidjson::Document doc;
  // Parsed with an explicit length, so the text needs no terminating NUL; the flag makes invalid
  // UTF-8 a parse error.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (doc.HasParseError())
    return std::unexpected(fmt::format("not valid JSON at byte {}: {}", doc.GetErrorOffset(),
                                       rapidjson::GetParseError_En(doc.GetParseError())));
  // A top-level array or scalar is refused before any member lookup.
  if (!doc.IsObject()) return std::unexpected(std::string("the document is not an object"));
  // A missing or non-integer version fails here, before any schema-specific check.
  const std::uint32_t version = TRY(u32(doc, "", "version"));
  // TRY unwraps the Manifest, which then converts to the variant's first alternative.
  if (version == 1) return TRY(read_v1(doc));
  if (version == 2) return TRY(read_v2(doc));
  return std::unexpected(fmt::format("unsupported manifest version {}", version));
}

}  // namespace tarnwick::manifest
