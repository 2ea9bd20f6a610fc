#pragma once

// A baked tree as its documents describe it: manifest.json (either schema) and, for a
// version 2 tree, one catalog per namespace. Everything here comes from the documents
// alone; whether the files they name exist and hold what they should is verify's job.
//
// Rows are held per namespace as catalog entries (file id, size, first 16 bytes of the
// SHA-256), about 32 bytes a resource. A version 1 tree is split into the same form, each
// row remembering its member of the manifest for the full digest and the URL.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/manifest/catalog.hpp"
#include "tarnwick/manifest/json_read.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/manifest.hpp"
#include "tarnwick/tree/source.hpp"

namespace tarnwick::tree {

using manifest::CatalogEntry;

// A problem with one path of the tree: "manifest/eor-portal.bin": "CRC mismatch ...".
struct TreeError {
  std::string path;
  std::string message;

  std::string display() const;
  static TreeError from(const SourceError& e) { return {e.path, e.message}; }
};

template <typename T>
using TreeResult = std::expected<T, TreeError>;

inline constexpr std::string_view MANIFEST_PATH = "manifest.json";
// Bounds on what a reader will load, far above any real tree, so a damaged or hostile
// tree cannot make it allocate without limit.
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = std::uint64_t{1} << 31;
inline constexpr std::uint64_t CATALOG_MAX_BYTES = std::uint64_t{1} << 31;

// The template the bake writes; other templates are read but prune refuses them.
inline constexpr std::string_view STANDARD_SHARD_TEMPLATE = "shards/{sha256_prefix2}/{sha256}.bin";

// "{sha256_prefix2}" and "{sha256}" (shards) or "{namespace_slug}" (catalogs), split once
// so that filling it in for a million rows is a few appends each.
class UrlTemplate {
 public:
  UrlTemplate() = default;
  explicit UrlTemplate(std::string_view text);
  // Fills {sha256} with `digest_hex`, {sha256_prefix2} with its first two characters and
  // {namespace_slug} with `slug`.
  std::string expand(std::string_view digest_hex, std::string_view slug = {}) const;
  const std::string& text() const { return text_; }

 private:
  enum class Piece : std::uint8_t { literal, sha256, prefix2, slug };
  std::string text_;
  std::vector<std::pair<Piece, std::string>> pieces_;
};

struct TreeNamespace {
  std::string label;
  std::string catalog_path;           // version 2; empty for version 1
  std::vector<CatalogEntry> rows;     // ascending by file id
  std::vector<std::uint32_t> member;  // version 1: index into the manifest's shards, per row

  const CatalogEntry* find(std::uint32_t file_id) const;
  std::uint64_t bytes() const;
};

class Tree {
 public:
  // Reads and parses manifest.json; for version 2 nothing else is read yet.
  static TreeResult<Tree> open_manifest(TreeSource& source);

  std::uint32_t version() const;
  const manifest::ManifestSource& dat_source() const;
  const std::string& generated_at() const;
  const std::string& boot_url() const;
  std::uint64_t boot_size() const;
  const std::string& boot_sha256() const;
  const manifest::Manifest* v1() const { return std::get_if<manifest::Manifest>(&doc_); }
  const manifest::ManifestV2* v2() const { return std::get_if<manifest::ManifestV2>(&doc_); }
  const UrlTemplate& shard_template() const { return shard_template_; }

  // The namespace labels the manifest declares (version 2) or its shard keys hold
  // (version 1), sorted.
  std::vector<std::string> labels() const;

  // One namespace's rows: its catalog read, decoded and checked (version 2), or its members
  // gathered from the manifest (version 1).
  TreeResult<TreeNamespace> load_namespace(TreeSource& source, std::string_view label) const;

  // Every namespace; the first failure stops.
  TreeResult<std::vector<TreeNamespace>> load_all(TreeSource& source) const;

  // Where a row's shard lives. For version 1 the member's own url.
  std::string shard_path(const TreeNamespace& ns, std::size_t row) const;

 private:
  explicit Tree(manifest::AnyManifest doc);
  manifest::AnyManifest doc_;
  UrlTemplate shard_template_;
  UrlTemplate catalog_template_;
  bool has_catalog_template_ = false;
};

// "shards/{namespace_slug}/0x{id:08X}.bin", the convention link of a resource.
std::string link_path(std::string_view label, std::uint32_t file_id);
// "../{prefix2}/{hex}.bin", the target the bake gives that link.
std::string link_target(std::span<const std::uint8_t, 16> digest_prefix);

// "eor/portal:0x0600127D" into its label and id; nothing for any other text.
std::optional<std::pair<std::string_view, std::uint32_t>> split_shard_key(std::string_view key);

// 64 lower-case hexadecimal characters into 32 bytes; nothing for any other text.
std::optional<manifest::Sha256Digest> parse_sha256_hex(std::string_view hex);

// The file id of a convention link's name, "0x{8 upper-case hex}.bin".
std::optional<std::uint32_t> parse_link_name(std::string_view name);

// The digest prefix of a version 2 shard's name, "{32 lower-case hex}.bin", when it sits in
// the folder named by its first two characters.
std::optional<std::array<std::uint8_t, 16>> parse_shard_name(std::string_view dir, std::string_view name);

}  // namespace tarnwick::tree
