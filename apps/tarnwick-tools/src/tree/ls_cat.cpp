/*
 * Implements the read commands over one tree: a table of namespaces, a listing of one namespace's
 * rows, and fetching one resource's bytes. Each starts by opening the manifest from the source;
 * the last two go through load_one, which rejects an unknown label with an error naming the
 * manifest before any catalog is read. cat_resource reads the shard at the row's path and returns
 * its bytes only after their size and digest match what the tree records.
 */
#include "tree/ls_cat.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace tt = tarnwick::tree;

// The label is checked against the manifest's list first, so the error says the tree has no such
// namespace.
tt::TreeResult<tt::TreeNamespace> load_one(const tt::Tree& tree, tt::TreeSource& source, std::string_view label) {
  const auto labels = tree.labels();
  if (std::find(labels.begin(), labels.end(), label) == labels.end())
    return std::unexpected(tt::TreeError{
        std::string(tt::MANIFEST_PATH), fmt::format("the tree has no namespace {}", debug_str(label))});
  return tree.load_namespace(source, label);
}

}  // namespace

tt::TreeResult<std::string> list_namespaces(tt::TreeSource& source) {
  const auto tree = TRY(tt::Tree::open_manifest(source));
  const auto namespaces = TRY(tree.load_all(source));
  // The column starts at 9, the width of the "namespace" heading, and widens to the longest label.
  std::size_t width = 9;
  for (const auto& ns : namespaces) width = std::max(width, ns.label.size());
  std::string out = fmt::format("{:<{}}  {:>10}  {:>14}\n", "namespace", width, "resources", "bytes");
  for (const auto& ns : namespaces)
    out += fmt::format("{:<{}}  {:>10}  {:>14}\n", ns.label, width, ns.rows.size(), ns.bytes());
  return out;
}

tt::TreeResult<std::string> list_rows(tt::TreeSource& source, std::string_view label) {
  const auto tree = TRY(tt::Tree::open_manifest(source));
  const auto ns = TRY(load_one(tree, source, label));
  std::string out;
  // About 64 bytes per row: "0x" and 8 hex digits, a 10-wide size, 32 hex digits, two spaces and a
  // newline come to 55.
  out.reserve(ns.rows.size() * 64);
  for (const auto& row : ns.rows)
    fmt::format_to(std::back_inserter(out), "0x{:08X} {:>10} {}\n", row.file_id, row.size,
                   mf::hex_encode_16(row.digest_prefix));
  return out;
}

tt::TreeResult<std::vector<std::uint8_t>> cat_resource(tt::TreeSource& source, std::string_view label,
                                                       std::uint32_t file_id) {
  const auto tree = TRY(tt::Tree::open_manifest(source));
  const auto ns = TRY(load_one(tree, source, label));
  const tt::CatalogEntry* row = ns.find(file_id);
  if (row == nullptr)
    return std::unexpected(tt::TreeError{
        ns.catalog_path.empty() ? std::string(tt::MANIFEST_PATH) : ns.catalog_path,
        fmt::format("no resource {}", mf::format_shard_key(label, file_id))});
  // The row's position in rows is the index shard_path and member expect.
  const auto index = static_cast<std::size_t>(row - ns.rows.data());
  const std::string path = tree.shard_path(ns, index);
  auto bytes = source.read(tt::ReadRequest{path, row->size});
  if (!bytes) return std::unexpected(tt::TreeError::from(bytes.error()));
  // A read of the wrong length is reported with both sizes before any hashing.
  if (bytes->size() != row->size)
    return std::unexpected(tt::TreeError{path, fmt::format("size {}, expected {}", bytes->size(), row->size)});
  const auto digest = mf::Sha256().digest(*bytes);
  // A version 1 tree is checked against the full lowercase hex SHA-256 in its manifest shard list,
  // reached through member[index]; version 2 compares the first 16 digest bytes with the catalog
  // prefix.
  const bool ok = tree.v1() ? mf::hex_lower(digest) == tree.v1()->shards[ns.member[index]].second.sha256
                            : std::memcmp(digest.data(), row->digest_prefix.data(), 16) == 0;
  if (!ok) return std::unexpected(tt::TreeError{path, "content does not match its digest"});
  return std::move(*bytes);
}

}  // namespace kestrand::tree_cmd
