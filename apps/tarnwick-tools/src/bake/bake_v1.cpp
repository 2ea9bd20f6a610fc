#include "bake/bake_v1.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/manifest/json.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

namespace {

// One row per resource, in bundle order, with the digest that names its shard.
struct ShardRows {
  struct Row {
    std::uint32_t label;  // index into labels
    std::uint32_t file_id;
    std::uint64_t size;
    mf::Sha256Digest digest;
  };
  std::vector<std::string> labels;
  std::vector<Row> rows;
};

// The manifest's members, sorted by key: "{label}:0x{id:08X}" -> sha256, size and URL.
mf::ShardMap to_shard_map(const ShardRows& shards) {
  mf::ShardMap map;
  map.reserve(shards.rows.size());
  for (const auto& row : shards.rows) {
    std::string h = mf::hex_lower(row.digest);
    std::string url = "shards/" + h + ".bin";
    map.emplace_back(mf::format_shard_key(shards.labels[row.label], row.file_id),
                     mf::ShardEntry{std::move(h), row.size, std::move(url)});
  }
  // Bundle order is label then id; the keys "{label}:0x{id:08X}" sort the same way except
  // where one label is a prefix of another, so sort to be exact.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(map.begin(), map.end(), by_key)) std::stable_sort(map.begin(), map.end(), by_key);
  return map;
}

class BakeV1 final : public BakeVersion {
 public:
  ShardLayout shard_layout() const override { return ShardLayout::whole_digest(); }

  ToolResult<void> start(const InputBundle& bundle) override {
    rows_.labels.assign(bundle.labels().begin(), bundle.labels().end());
    rows_.rows.reserve(bundle.size());
    return {};
  }

  void shard_stored(const InputBundle&, const InputBundle::Entry& e,
                    const mf::Sha256Digest& digest) override {
    rows_.rows.push_back(ShardRows::Row{e.label, e.file_id, e.bytes.size(), digest});
  }

  // Writes nothing of its own: turns the rows into the manifest's members. The members and
  // the manifest's text are the largest allocations of a version 1 bake: the rows go as
  // soon as the members are made.
  ToolResult<void> write_outputs(const OutputTree&, StepClock& clock) override {
    members_ = to_shard_map(rows_);
    rows_ = {};
    clock.done("members");
    return {};
  }

  ToolResult<VersionManifest> manifest(ManifestParts parts) override {
    mf::Manifest manifest;
    manifest.version = 1;
    manifest.generated_at = std::move(parts.generated_at);
    manifest.source = parts.source;
    manifest.boot_pack = std::move(parts.boot_pack);
    manifest.shards = std::move(members_);
    auto text = mf::to_json(manifest);
    if (!text)
      return std::unexpected(ToolError::validation(fmt::format("serialize manifest: {}", text.error())));
    return VersionManifest{std::move(*text), BakeOutputV1{std::move(manifest)}};
  }

 private:
  ShardRows rows_;
  mf::ShardMap members_;
};

}  // namespace

std::unique_ptr<BakeVersion> make_bake_v1() {
  return std::make_unique<BakeV1>();
}

}  // namespace kestrand
