#pragma once

// The manifest documents a client reads first, schema 1 (every shard listed) and
// schema 2 (URL templates plus per-namespace catalogs), and the content keys that name
// what they describe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::manifest {

struct ManifestSource {
  std::uint32_t portal_dat_iteration = 0;
  std::uint32_t cell_dat_iteration = 0;
  std::uint32_t local_dat_iteration = 0;
};

struct BootPack {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> covers;
};

struct ShardEntry {
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;
};

// Members of `shards` in ascending bytewise key order. A sorted vector keeps a million
// members cheap to build and to write.
using ShardMap = std::vector<std::pair<std::string, ShardEntry>>;

struct Manifest {
  std::uint32_t version = 1;
  std::string generated_at;
  ManifestSource source;
  BootPack boot_pack;
  ShardMap shards;
};

struct BootPackV2 {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;

  static BootPackV2 from(const BootPack& b) { return {b.url, b.size, b.sha256}; }
};

struct ManifestV2 {
  std::uint32_t version = 2;
  std::string generated_at;
  ManifestSource source;
  BootPackV2 boot_pack;
  std::uint32_t catalog_version = 1;
  std::vector<std::string> namespaces;
  std::string shard_url_template;
  std::optional<std::string> catalog_url_template;
};

}  // namespace tarnwick::manifest
