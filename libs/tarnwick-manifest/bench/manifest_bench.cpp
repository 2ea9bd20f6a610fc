// Throughput of the per-resource work of a bake at full size: content keys, the version 1
// manifest text with 600,000 shards, and a catalog of a million entries.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnwick/manifest/catalog.hpp"
#include "tarnwick/manifest/json.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace mf = tarnwick::manifest;

namespace {

// One Sha256 is built outside the loop, so only the digest calls are timed.
void BM_Sha256Reused(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  mf::Sha256 sha;
  for (auto _ : state) benchmark::DoNotOptimize(sha.digest(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Reused)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_Sha256Hex(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(mf::sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(1024);

void BM_ShardKey(benchmark::State& state) {
  // Incremented on each iteration so every key formats a different id.
  std::uint32_t id = 0x06000000;
  for (auto _ : state) benchmark::DoNotOptimize(mf::format_shard_key("eor/portal", id++));
}
BENCHMARK(BM_ShardKey);

// Keys use fixed-width eight-digit hex ids that rise with i, so bytewise key order equals numeric
// order and the ShardMap stays ascending as required. Each hash comes from the four bytes of i in
// host byte order.
mf::Manifest big_manifest(std::size_t n) {
  mf::Manifest m;
  m.generated_at = "2024-05-01T12:00:00Z";
  m.boot_pack = {"boot.rpk", 1, std::string(64, 'b'), {}};
  mf::Sha256 sha;
  m.shards.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto d = sha.digest({reinterpret_cast<const std::uint8_t*>(&i), sizeof i});
    std::string h = mf::hex_lower(d);
    std::string url = "shards/" + h + ".bin";
    m.shards.emplace_back(mf::format_shard_key("eor/portal", 0x06000000 + i),
                          mf::ShardEntry{std::move(h), i, std::move(url)});
  }
  return m;
}

void BM_ManifestV1Json(benchmark::State& state) {
  // Built once, outside the timed loop.
  const mf::Manifest m = big_manifest(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = mf::to_json(m);
    // Dereferences without a check; the generated texts are all ASCII, so to_json succeeds.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Uses the size from the last iteration; every iteration writes the same text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["shards"] = static_cast<double>(m.shards.size());
}
BENCHMARK(BM_ManifestV1Json)->Arg(600000)->Unit(benchmark::kMillisecond);

std::vector<mf::CatalogEntry> big_catalog(std::size_t n) {
  std::vector<mf::CatalogEntry> rows(n);
  // Ids step by 3, so every delta after the first is one LEB128 byte. Sizes run 200 to 50199, two
  // or three bytes each. Digests stay zero.
  for (std::size_t i = 0; i < n; ++i)
    rows[i] = {static_cast<std::uint32_t>(0x06000000 + 3 * i), 200 + i % 50000, {}};
  return rows;
}

void BM_CatalogEncode(benchmark::State& state) {
  const auto c = mf::NamespaceCatalog::new_("eor/portal", 0, big_catalog(1000000));
  for (auto _ : state) benchmark::DoNotOptimize(c.encode_body());
  state.counters["entries"] = 1e6;
}
BENCHMARK(BM_CatalogEncode)->Unit(benchmark::kMillisecond);

void BM_CatalogDecode(benchmark::State& state) {
  std::vector<std::uint8_t> file;
  {
    // A real file with CRC and trailer is written and read back, so decoding sees exactly what
    // write_to produces.
    FILE* f = std::tmpfile();
    (void)mf::NamespaceCatalog::new_("eor/portal", 0, big_catalog(1000000)).write_to(fileno(f));
    std::fseek(f, 0, SEEK_END);
    file.resize(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    if (std::fread(file.data(), 1, file.size(), f) != file.size()) state.SkipWithError("read");
    std::fclose(f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(mf::decode_catalog(file));
  state.counters["entries"] = 1e6;
}
BENCHMARK(BM_CatalogDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
