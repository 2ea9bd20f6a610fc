#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bake/bake.hpp"
#include "bake/boot_pack.hpp"
#include "bake/generated_at.hpp"
#include "bake/output_fs.hpp"
#include "bake/shards.hpp"
#include "bake/step_clock.hpp"
#include "debug_text.hpp"
#include "progress.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/json.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/manifest/timestamp.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

namespace {

using Prefix = std::array<std::uint8_t, 16>;

std::unexpected<ToolError> fail(std::string text) { return std::unexpected(ToolError::validation(std::move(text))); }

}  // namespace

ToolResult<void> check_namespace_slugs(const InputBundle& bundle) {
  std::unordered_map<std::string, std::string_view> seen;
  for (const auto& label : bundle.labels()) {
    std::string slug = mf::namespace_slug(label);
    if (slug == "." || slug == "..") {
      return fail(fmt::format("namespace {} cannot name a folder: its slug is {}", debug_str(label),
                              debug_str(slug)));
    }
    auto [it, inserted] = seen.emplace(slug, label);
    if (!inserted) {
      return fail(fmt::format("namespaces {} and {} share the slug {}", debug_str(it->second), debug_str(label),
                              debug_str(slug)));
    }
  }
  return {};
}

ToolResult<ShardsV2> write_shards_v2(const InputBundle& bundle, const std::filesystem::path& output) {
  const auto shards_dir = output / "shards";
  if (auto r = create_dir_all(shards_dir); !r) {
    return fail(fmt::format("create shards dir {}: {}", debug_path(shards_dir), r.error().display()));
  }
  auto dir = DirFd::open(shards_dir);
  if (!dir) return fail(fmt::format("create shards dir {}: {}", debug_path(shards_dir), dir.error().display()));

  ShardsV2 out;
  mf::Sha256 sha;
  std::unordered_set<Prefix, DigestHash> written;
  written.reserve(bundle.size());
  std::array<bool, 256> prefix_dir_made{};
  char name[2 + 1 + 32 + 4 + 1];  // "ab/" + 32 hex + ".bin" + NUL
  const std::uint32_t no_label = UINT32_MAX;
  std::uint32_t current_label = no_label;

  ProgressStep step("shards", bundle.size());
  for (const auto& e : bundle.entries()) {
    step.tick();
    const auto digest = sha.digest(e.bytes);
    Prefix p;
    std::copy_n(digest.begin(), 16, p.begin());
    if (written.insert(p).second) {
      const std::string t = mf::hex_encode_16(p);
      if (!prefix_dir_made[p[0]]) {
        const auto prefix_dir = shards_dir / t.substr(0, 2);
        if (auto r = create_dir_all(prefix_dir); !r) {
          return fail(fmt::format("create shard prefix dir {}: {}", debug_path(prefix_dir), r.error().display()));
        }
        prefix_dir_made[p[0]] = true;
      }
      std::snprintf(name, sizeof name, "%.2s/%s.bin", t.c_str(), t.c_str());
      if (auto r = store_file_at(*dir, name, e.bytes); !r) {
        return fail(fmt::format("write {}: {}", debug_path(shards_dir / name), r.error().display()));
      }
    }
    if (e.label != current_label) {
      out.namespaces.push_back(NamespaceRows{std::string(bundle.label(e)), {}});
      current_label = e.label;
    }
    out.namespaces.back().rows.push_back(mf::CatalogEntry{e.file_id, e.bytes.size(), p});
  }
  out.unique_shards = written.size();
  return out;
}

ToolResult<void> write_convention_symlinks(const std::vector<NamespaceRows>& rows,
                                           const std::filesystem::path& output) {
  const auto base = output / "shards";
  char name[2 + 8 + 4 + 1];
  std::string target;
  std::uint64_t links = 0;
  for (const auto& ns : rows) links += ns.rows.size();
  ProgressStep step("links", links);
  for (const auto& ns : rows) {
    const auto dir_path = base / mf::namespace_slug(ns.label);
    if (auto r = create_dir_all(dir_path); !r) {
      return fail(fmt::format("create symlink ns dir {}: {}", debug_path(dir_path), r.error().display()));
    }
    auto dir = DirFd::open(dir_path);
    if (!dir) {
      return fail(fmt::format("create symlink ns dir {}: {}", debug_path(dir_path), dir.error().display()));
    }
    for (const auto& row : ns.rows) {
      step.tick();
      const std::string t = mf::hex_encode_16(row.digest_prefix);
      target.assign("../").append(t, 0, 2).append("/").append(t).append(".bin");
      std::snprintf(name, sizeof name, "0x%08X.bin", row.file_id);
      if (auto r = replace_symlink_at(*dir, name, target); !r) {
        return fail(fmt::format("symlink {} -> {}: {}", debug_path(dir_path / name), target, r.error().display()));
      }
    }
  }
  return {};
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(std::vector<NamespaceRows> rows,
                                                              const std::filesystem::path& output) {
  const auto dir = output / "manifest";
  if (auto r = create_dir_all(dir); !r) {
    return fail(fmt::format("create manifest dir {}: {}", debug_path(dir), r.error().display()));
  }
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const auto& ns : rows) names.push_back(ns.label);
  std::stable_sort(names.begin(), names.end());

  ProgressStep step("catalogs", rows.size());
  for (auto& ns : rows) {
    step.tick();
    const auto catalog = mf::NamespaceCatalog::new_(ns.label, 0, std::move(ns.rows));
    const auto path = dir / (mf::namespace_slug(ns.label) + ".bin");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      return fail(fmt::format("create catalog {}: {}", debug_path(path), IoError::from_errno(errno).display()));
    }
    auto written = catalog.write_to(fd);
    ::close(fd);
    if (!written) return fail(fmt::format("write catalog {}: {}", debug_path(path), written.error()));
  }
  return names;
}

ToolResult<BakeOutputV2> shard_bundle_v2(const KestrandOptions& options) {
  StepClock clock;
  const GeneratedAt generated_at = TRY(GeneratedAt::from_env());
  TRY(create_output_dir(options.output));
  auto bundle = std::make_optional(TRY(read_input_bundle(options)));
  clock.done("load");
  TRY(check_namespace_slugs(*bundle));
  ShardsV2 shards = TRY(write_shards_v2(*bundle, options.output));
  clock.done("shards");
  mf::BootPack boot = TRY(write_boot_pack(*bundle, options.boot_landblock, options.output));
  clock.done("boot pack");
  const std::uint64_t boot_covers = boot.covers.size();
  const mf::ManifestSource source{bundle->portal_dat_iteration, bundle->cell_dat_iteration,
                                  bundle->local_dat_iteration};
  bundle.reset();  // every resource is written; what is left needs only the rows
  clock.done("release");
  TRY(write_convention_symlinks(shards.namespaces, options.output));
  clock.done("links");
  std::vector<std::string> names = TRY(write_namespace_catalogs(std::move(shards.namespaces), options.output));
  clock.done("catalogs");

  BakeOutputV2 out;
  auto& m = out.manifest;
  m.version = 2;
  m.generated_at = generated_at.stamp();
  m.source = source;
  m.boot_pack = mf::BootPackV2::from(boot);
  m.catalog_version = 1;
  m.namespaces = std::move(names);
  m.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  m.catalog_url_template = "manifest/{namespace_slug}.bin";

  auto text = mf::to_json(m);
  if (!text) return fail(fmt::format("serialize v2 manifest: {}", text.error()));
  TRY(write_manifest_text(options.output / "manifest.json", *text));
  clock.done("manifest");
  out.unique_shards = shards.unique_shards;
  out.boot_covers = boot_covers;
  return out;
}

}  // namespace kestrand
