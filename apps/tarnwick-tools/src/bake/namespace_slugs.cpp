/*
 * Visits each interned label of the bundle once, mapping each slug to the first label that
 * produced it. It stops at the first slug that is a dot name or already taken.
 */
#include "bake/namespace_slugs.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/manifest/keys.hpp"

namespace kestrand {

namespace mf = tarnwick::manifest;

ToolResult<void> check_namespace_slugs(const InputBundle& bundle) {
  auto fail = [](std::string text) { return std::unexpected(ToolError::validation(std::move(text))); };
  std::unordered_map<std::string, std::string_view> seen;
  for (const auto& label : bundle.labels()) {
    std::string slug = mf::namespace_slug(label);
    // Either name would resolve to the parent folder or the folder itself, never to a folder of
    // its own.
    if (slug == "." || slug == "..") {
      return fail(fmt::format("namespace {} cannot name a folder: its slug is {}", debug_str(label),
                              debug_str(slug)));
    }
    // Example: with "/" made "-", labels "a/b" and "a-b" both give "a-b", and the second is
    // refused naming both.
    auto [it, inserted] = seen.emplace(slug, label);
    if (!inserted) {
      return fail(fmt::format("namespaces {} and {} share the slug {}", debug_str(it->second),
                              debug_str(label), debug_str(slug)));
    }
  }
  return {};
}

}  // namespace kestrand
