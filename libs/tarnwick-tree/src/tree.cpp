/*
 * Reads a tree's manifest through a TreeSource and turns it into per-namespace tables of file id,
 * size and digest prefix. Tree wraps either manifest version. Version 2 names its namespaces and
 * locates one binary catalog for each through a URL template. Version 1 lists every shard under a
 * "label:0xID" key, and load_namespace builds the same id-sorted rows from either form. shard_path
 * maps a row back to where its shard lives, and the free helpers build and parse the link and
 * shard names used in the tree.
 */
#include "tarnwick/tree/tree.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tarnwick/common/hex.hpp"
#include "tarnwick/common/try.hpp"

namespace tarnwick::tree {

namespace mf = tarnwick::manifest;

std::string TreeError::display() const {
  return path.empty() ? message : fmt::format("{:?}: {}", path, message);
}

// Splits the text once into literal and placeholder pieces, carrying any unrecognised text, braces
// included, as literal. For example, "{sha256_prefix2}/{sha256}.bin" becomes prefix2, "/", sha256
// and ".bin".
UrlTemplate::UrlTemplate(std::string_view text) : text_(text) {
  static constexpr std::pair<std::string_view, Piece> names[] = {
      {"{sha256_prefix2}", Piece::prefix2}, {"{sha256}", Piece::sha256}, {"{namespace_slug}", Piece::slug}};
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const auto& [name, piece] : names) {
      if (text.substr(i).starts_with(name)) {
        if (!literal.empty()) pieces_.emplace_back(Piece::literal, std::move(literal));
        literal.clear();
        pieces_.emplace_back(piece, std::string());
        i += name.size();
        matched = true;
        break;
      }
    }
    if (!matched) literal.push_back(text[i++]);
  }
  if (!literal.empty()) pieces_.emplace_back(Piece::literal, std::move(literal));
}

// prefix2 takes the first two hex digits of the digest. With an empty digest, as for catalog
// paths, both digest placeholders expand to nothing.
std::string UrlTemplate::expand(std::string_view digest_hex, std::string_view slug) const {
  std::string out;
  out.reserve(text_.size() + digest_hex.size() + slug.size());
  for (const auto& [piece, literal] : pieces_) {
    switch (piece) {
      case Piece::literal: out += literal; break;
      case Piece::sha256: out += digest_hex; break;
      case Piece::prefix2: out += digest_hex.substr(0, 2); break;
      case Piece::slug: out += slug; break;
    }
  }
  return out;
}

// Binary search that requires rows sorted by ascending file_id. It returns null when the id is
// absent.
const CatalogEntry* TreeNamespace::find(std::uint32_t file_id) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), file_id,
                             [](const CatalogEntry& e, std::uint32_t id) { return e.file_id < id; });
  return it != rows.end() && it->file_id == file_id ? &*it : nullptr;
}

std::uint64_t TreeNamespace::bytes() const {
  std::uint64_t sum = 0;
  for (const auto& r : rows) sum += r.size;
  return sum;
}

// Templates are built only for version 2. A null catalog_url_template leaves has_catalog_template_
// false, which load_namespace turns into an error.
Tree::Tree(mf::AnyManifest doc) : doc_(std::move(doc)) {
  if (const auto* m = v2()) {
    shard_template_ = UrlTemplate(m->shard_url_template);
    if (m->catalog_url_template) {
      catalog_template_ = UrlTemplate(*m->catalog_url_template);
      has_catalog_template_ = true;
    }
  }
}

// The manifest is read with a MANIFEST_MAX_BYTES cap. Parse errors are reported against
// MANIFEST_PATH.
TreeResult<Tree> Tree::open_manifest(TreeSource& source) {
  auto bytes = source.read(ReadRequest{std::string(MANIFEST_PATH), MANIFEST_MAX_BYTES});
  if (!bytes) return std::unexpected(TreeError::from(bytes.error()));
  auto doc = mf::parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) return std::unexpected(TreeError{std::string(MANIFEST_PATH), std::move(doc).error()});
  return Tree(std::move(*doc));
}

// Any document that is not version 1 counts as version 2.
std::uint32_t Tree::version() const { return v1() ? 1 : 2; }

const mf::ManifestSource& Tree::dat_source() const {
  return v1() ? v1()->source : v2()->source;
}
const std::string& Tree::generated_at() const { return v1() ? v1()->generated_at : v2()->generated_at; }
const std::string& Tree::boot_url() const { return v1() ? v1()->boot_pack.url : v2()->boot_pack.url; }
std::uint64_t Tree::boot_size() const { return v1() ? v1()->boot_pack.size : v2()->boot_pack.size; }
const std::string& Tree::boot_sha256() const {
  return v1() ? v1()->boot_pack.sha256 : v2()->boot_pack.sha256;
}

// Returns sorted, distinct namespace labels. For version 1 they come from the shard keys; a key
// that does not split becomes a label whole. The adjacent check below skips only consecutive
// repeats, and the sort and unique remove the rest.
std::vector<std::string> Tree::labels() const {
  std::vector<std::string> out;
  if (const auto* m = v2()) {
    out = m->namespaces;
  } else {
    for (const auto& [key, _] : v1()->shards) {
      const auto split = split_shard_key(key);
      const std::string_view label = split ? split->first : std::string_view(key);
      if (out.empty() || out.back() != label) out.emplace_back(label);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Version 2 reads and decodes the namespace's catalog. Version 1 gathers this label's shard keys
// from the manifest. Either way the result is rows, and for version 1 also the matching manifest
// member indexes.
TreeResult<TreeNamespace> Tree::load_namespace(TreeSource& source, std::string_view label) const {
  TreeNamespace ns;
  ns.label = std::string(label);
  if (const auto* m = v2()) {
    if (!has_catalog_template_)
      return std::unexpected(TreeError{std::string(MANIFEST_PATH),
                                       "catalog_url_template is null, so no catalog can be found"});
    // The catalog path is expanded from the namespace slug alone, with an empty digest.
    ns.catalog_path = catalog_template_.expand({}, mf::namespace_slug(label));
    auto bytes = source.read(ReadRequest{ns.catalog_path, CATALOG_MAX_BYTES});
    if (!bytes) return std::unexpected(TreeError::from(bytes.error()));
    auto decoded = mf::decode_catalog(*bytes);
    if (!decoded) return std::unexpected(TreeError{ns.catalog_path, std::move(decoded).error()});
    // The catalog is decoded before the version is checked, so a decode error is reported even
    // when catalog_version is unsupported.
    if (m->catalog_version != mf::CATALOG_VERSION)
      return std::unexpected(TreeError{std::string(MANIFEST_PATH),
                                       fmt::format("catalog_version {} is not supported", m->catalog_version)});
    ns.rows = std::move(decoded->entries);
    // A catalog holds each id once; a repeated id would make rows ambiguous.
    for (std::size_t i = 1; i < ns.rows.size(); ++i)
      if (ns.rows[i].file_id == ns.rows[i - 1].file_id)
        return std::unexpected(TreeError{ns.catalog_path,
                                         fmt::format("id 0x{:08X} is listed twice", ns.rows[i].file_id)});
    return ns;
  }

  const auto& shards = v1()->shards;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto& [key, entry] = shards[i];
    const auto split = split_shard_key(key);
    // Every key must split, including keys of other labels, so one malformed key fails the loading
    // of every namespace.
    if (!split)
      return std::unexpected(TreeError{std::string(MANIFEST_PATH),
                                       fmt::format("member {:?} of \"shards\" is not a shard key", key)});
    if (split->first != label) continue;
    const auto digest = parse_sha256_hex(entry.sha256);
    if (!digest)
      return std::unexpected(TreeError{
          std::string(MANIFEST_PATH),
          fmt::format("member \"shards.{}.sha256\" is not 64 lower-case hexadecimal digits", key)});
    // Only the first 16 of the digest's 32 bytes are kept, matching the catalog's prefix form.
    CatalogEntry row{.file_id = split->second, .size = entry.size, .digest_prefix = {}};
    std::copy_n(digest->begin(), 16, row.digest_prefix.begin());
    ns.rows.push_back(row);
    // member records the index of the shard in the manifest so that shard_path can return that
    // shard's stored url.
    ns.member.push_back(static_cast<std::uint32_t>(i));
  }
  // Keys are sorted in a well-formed manifest; sort anyway, keeping rows and members paired.
  std::vector<std::size_t> order(ns.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(ns.rows.begin(), ns.rows.end(),
                      [](const auto& a, const auto& b) { return a.file_id < b.file_id; })) {
    // stable_sort keeps equal ids in manifest order, which leaves any duplicate adjacent for the
    // check below.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ns.rows[a].file_id < ns.rows[b].file_id; });
    TreeNamespace sorted{ns.label, {}, {}, {}};
    for (std::size_t i : order) {
      sorted.rows.push_back(ns.rows[i]);
      sorted.member.push_back(ns.member[i]);
    }
    ns = std::move(sorted);
  }
  for (std::size_t i = 1; i < ns.rows.size(); ++i)
    if (ns.rows[i].file_id == ns.rows[i - 1].file_id)
      return std::unexpected(TreeError{std::string(MANIFEST_PATH),
                                       fmt::format("shard key {} is listed twice",
                                                   mf::format_shard_key(label, ns.rows[i].file_id))});
  return ns;
}

// Loads namespaces in sorted label order and stops at the first one that fails.
TreeResult<std::vector<TreeNamespace>> Tree::load_all(TreeSource& source) const {
  std::vector<TreeNamespace> out;
  for (const auto& label : labels()) out.push_back(TRY(load_namespace(source, label)));
  return out;
}

// For version 1, row must index ns.rows of a namespace built by load_namespace, since member
// supplies the manifest index. For version 2, the template is expanded with the 32 hex digits of
// the row's digest prefix.
std::string Tree::shard_path(const TreeNamespace& ns, std::size_t row) const {
  if (const auto* m = v1()) return m->shards[ns.member[row]].second.url;
  return shard_template_.expand(mf::hex_encode_16(ns.rows[row].digest_prefix));
}

// For example, file id 26 gives "shards/<slug>/0x0000001A.bin".
std::string link_path(std::string_view label, std::uint32_t file_id) {
  return fmt::format("shards/{}/0x{:08X}.bin", mf::namespace_slug(label), file_id);
}

// The "../" climbs out of the slug folder into the sibling folder named by the first two hex
// digits, so a link at shards/<slug>/ reaches shards/<xx>/<32 hex>.bin.
std::string link_target(std::span<const std::uint8_t, 16> digest_prefix) {
  const std::string hex = mf::hex_encode_16(digest_prefix);
  return fmt::format("../{}/{}.bin", hex.substr(0, 2), hex);
}

// The tail is the last 11 characters, ":0x" plus eight digits, and a minimum size of 12 requires a
// label of at least one character. For example, "main:0x0000002A" gives ("main", 42). The label
// may itself contain colons.
std::optional<std::pair<std::string_view, std::uint32_t>> split_shard_key(std::string_view key) {
  // label ":0x" and exactly eight upper-case hexadecimal digits.
  if (key.size() < 12) return std::nullopt;
  const std::string_view tail = key.substr(key.size() - 11);
  if (!tail.starts_with(":0x")) return std::nullopt;
  const auto id = common::parse_hex_u32(tail.substr(3), common::HexCase::upper);
  if (!id) return std::nullopt;
  return std::pair{key.substr(0, key.size() - 11), *id};
}

std::optional<mf::Sha256Digest> parse_sha256_hex(std::string_view hex) {
  mf::Sha256Digest out{};
  if (!common::parse_hex_bytes(hex, common::HexCase::lower, out)) return std::nullopt;
  return out;
}

// Inverse of the name link_path writes. Fourteen characters are "0x", eight upper-case digits and
// ".bin".
std::optional<std::uint32_t> parse_link_name(std::string_view name) {
  if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
  return common::parse_hex_u32(name.substr(2, 8), common::HexCase::upper);
}

// Thirty-six characters are 32 lower-case hex digits and ".bin". The name must also begin with its
// two-character folder name, as in the layout link_target points into.
std::optional<std::array<std::uint8_t, 16>> parse_shard_name(std::string_view dir, std::string_view name) {
  if (dir.size() != 2 || name.size() != 36 || !name.ends_with(".bin") || !name.starts_with(dir))
    return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  if (!common::parse_hex_bytes(name.substr(0, 32), common::HexCase::lower, out)) return std::nullopt;
  return out;
}

}  // namespace tarnwick::tree
