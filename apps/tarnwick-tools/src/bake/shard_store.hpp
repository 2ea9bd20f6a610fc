#pragma once

// The shard store: each distinct content of the bundle written once below "shards/", named
// by its SHA-256 digest. Version 1 names a shard by the whole digest, "shards/{64 hex}.bin";
// version 2 by its first 16 bytes, spread over folders named by the first byte,
// "shards/{2 hex}/{32 hex}.bin". A name already written in this bake is not written again,
// so the first resource (in bundle order) with a content stores it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "bake/output_tree.hpp"
#include "error.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand {

// How shards are named and where they go.
struct ShardLayout {
  std::size_t name_bytes;  // leading digest bytes that name a shard: 32 or 16
  bool prefix_folders;     // below "shards/{first byte as 2 hex}/" rather than in "shards/"

  static constexpr ShardLayout whole_digest() { return {32, false}; }
  static constexpr ShardLayout prefix_sharded() { return {16, true}; }
};

class ShardWriter {
 public:
  // Makes "shards" below the tree's root: "create shards dir {:?}: {}". `resources` is how
  // many stores are to come, to size the set of written names.
  static ToolResult<ShardWriter> open(const OutputTree& tree, ShardLayout layout, std::size_t resources);

  // Hashes `bytes` and stores them under their name unless that name was written before;
  // returns the digest. "create shard prefix dir {:?}: {}", "write {:?}: {}".
  ToolResult<tarnwick::manifest::Sha256Digest> store(std::span<const std::uint8_t> bytes);

  // Distinct names written.
  std::uint64_t unique() const { return layout_.name_bytes == 16 ? prefixes_.size() : digests_.size(); }

 private:
  using Prefix = std::array<std::uint8_t, 16>;

  // A digest or digest prefix hashed for the sets of names written: its first eight bytes,
  // which are already uniformly spread.
  struct DigestHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& d) const;
  };

  ShardWriter(const OutputTree& tree, ShardLayout layout, TreeDir shards_dir);
  bool first_time(const tarnwick::manifest::Sha256Digest& digest);
  // The folder a shard goes to; `hex` is its name, whose first two digits spell `first_byte`.
  ToolResult<const TreeDir*> folder_for(std::uint8_t first_byte, std::string_view hex);

  const OutputTree* tree_;
  ShardLayout layout_;
  TreeDir shards_dir_;
  // Each prefix folder is made (or checked) once and held open, so a shard costs one open
  // of a single name below it.
  std::array<TreeDir, 256> prefix_dirs_;
  // The set holds exactly what names a shard, the whole digest or its prefix; the other
  // stays empty.
  std::unordered_set<tarnwick::manifest::Sha256Digest, DigestHash> digests_;
  std::unordered_set<Prefix, DigestHash> prefixes_;
  tarnwick::manifest::Sha256 sha_;
};

}  // namespace kestrand
