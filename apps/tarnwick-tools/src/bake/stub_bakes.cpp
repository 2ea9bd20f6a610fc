// Temporary bakes: they create the output directory and check that an input was given.
// Replaced by the real pipeline.
#include <system_error>

#include <fmt/format.h>

#include "bake/bake.hpp"

namespace kestrand {
namespace {
ToolResult<void> first_steps(const KestrandOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.output, ec);
  if (ec) return std::unexpected(ToolError::validation(fmt::format("create output dir {}: {}", options.output.string(), ec.message())));
  if (!options.input && !options.eor_portal) {
    return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  }
  return std::unexpected(ToolError::validation("bake not built yet"));
}
}  // namespace

ToolResult<tarnwick::manifest::Manifest> shard_bundle(const KestrandOptions& options) {
  auto r = first_steps(options);
  return std::unexpected(r.error());
}

ToolResult<BakeOutputV2> shard_bundle_v2(const KestrandOptions& options) {
  auto r = first_steps(options);
  return std::unexpected(r.error());
}
}  // namespace kestrand
