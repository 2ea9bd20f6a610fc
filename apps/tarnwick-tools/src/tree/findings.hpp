#pragma once

// What the tree commands report about a tree: a path and the reason, e.g.
// "shards/3f/3f2a….bin": size 10, expected 12. Problems make a tree unfit to serve; notes
// are harmless leftovers (unreferenced shards, stale links, temporary files).

#include <cstddef>
#include <string>
#include <vector>

namespace kestrand::tree_cmd {

struct Finding {
  std::string path;
  std::string reason;
};

// How many findings of each kind the short summary lists before "… and N more".
inline constexpr std::size_t SUMMARY_LIMIT = 20;

// The lines of a summary: each finding as "  {path:?}: {reason}", at most SUMMARY_LIMIT,
// then "  … and N more" when some were left out.
std::string render_findings(const std::vector<Finding>& findings);

}  // namespace kestrand::tree_cmd
