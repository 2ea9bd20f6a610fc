/*
 * Formats findings for the short summary, listing at most SUMMARY_LIMIT and then counting the
 * rest.
 */
#include "tree/findings.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"

namespace kestrand::tree_cmd {

std::string render_findings(const std::vector<Finding>& findings) {
  std::string out;
  const std::size_t shown = std::min(findings.size(), SUMMARY_LIMIT);
  for (std::size_t i = 0; i < shown; ++i)
    out += fmt::format("  {}: {}\n", debug_str(findings[i].path), findings[i].reason);
  // With 25 findings, 20 are listed, then "… and 5 more".
  if (findings.size() > shown) out += fmt::format("  … and {} more\n", findings.size() - shown);
  return out;
}

}  // namespace kestrand::tree_cmd
