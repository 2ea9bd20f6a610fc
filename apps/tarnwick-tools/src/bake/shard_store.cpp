/*
 * Stores blobs by content under "shards" in the output tree. Each blob is hashed with sha_.digest
 * and named by the lower-case hex of its first name_bytes digest bytes plus ".bin". With
 * prefix_folders, the file goes into a folder named by the digest's first byte, made on first use
 * and kept open per byte value. A set of seen digests, or of 16-byte prefixes when names are 16
 * bytes, skips a repeated blob without touching disk. store_file writes new names and leaves
 * identical files alone. The writer keeps a pointer to the tree, so the tree must outlive it.
 */
#include "bake/shard_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bake/output_folder.hpp"
#include "tarnwick/common/try.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

// Uses the leading digest bytes directly as the hash value; memcpy reads them without any
// alignment requirement.
template <std::size_t N>
std::size_t ShardWriter::DigestHash::operator()(const std::array<std::uint8_t, N>& d) const {
  static_assert(N >= sizeof(std::size_t));
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ToolResult<ShardWriter> ShardWriter::open(const OutputTree& tree, ShardLayout layout, std::size_t resources) {
  auto dir = tree.make_dir(tree.root(), "shards");
  if (!dir)
    return std::unexpected(tree_failure("create shards dir", tree.root().path() / "shards", dir.error()));
  ShardWriter writer(tree, layout, std::move(*dir));
  // Reserves only the set that first_time will fill for this layout.
  if (layout.name_bytes == 16) {
    writer.prefixes_.reserve(resources);
  } else {
    writer.digests_.reserve(resources);
  }
  return writer;
}

ShardWriter::ShardWriter(const OutputTree& tree, ShardLayout layout, TreeDir shards_dir)
    : tree_(&tree), layout_(layout), shards_dir_(std::move(shards_dir)) {}

bool ShardWriter::first_time(const mf::Sha256Digest& digest) {
  // With 16-byte names, two digests that share their first 16 bytes also share a file name, so the
  // prefix set matches what exists on disk.
  if (layout_.name_bytes == 16) {
    Prefix p;
    std::copy_n(digest.begin(), p.size(), p.begin());
    return prefixes_.insert(p).second;
  }
  return digests_.insert(digest).second;
}

ToolResult<const TreeDir*> ShardWriter::folder_for(std::uint8_t first_byte, std::string_view hex) {
  if (!layout_.prefix_folders) return &shards_dir_;
  // The hex string starts with first_byte's two digits, so 0xa3 gives the folder "a3", and
  // prefix_dirs_[0xa3] caches it.
  const std::string_view two = hex.substr(0, 2);
  TreeDir& dir = prefix_dirs_[first_byte];
  if (!dir.is_open()) {
    auto made = tree_->make_dir(shards_dir_, two);
    if (!made) {
      return std::unexpected(tree_failure("create shard prefix dir", shards_dir_.path() / two, made.error()));
    }
    dir = std::move(*made);
  }
  return &dir;
}

ToolResult<mf::Sha256Digest> ShardWriter::store(std::span<const std::uint8_t> bytes) {
  const auto digest = sha_.digest(bytes);
  // A repeat within this writer returns its digest with no file-system call.
  if (!first_time(digest)) return digest;
  const std::string hex = mf::hex_lower(std::span(digest).first(layout_.name_bytes));
  const TreeDir* dir = TRY(folder_for(digest[0], hex));
  char name[64 + 4 + 1];  // 64 hex + ".bin" + NUL
  std::snprintf(name, sizeof name, "%s.bin", hex.c_str());
  // store_file leaves an identical file from an earlier bake untouched and replaces a differing
  // one whole.
  if (auto r = tree_->store_file(*dir, name, bytes); !r) {
    return std::unexpected(tree_failure("write", dir->path() / name, r.error()));
  }
  return digest;
}

}  // namespace kestrand
