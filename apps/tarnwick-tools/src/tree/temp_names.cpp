/*
 * Tells whether a name has the bake's temporary form: a dot, one or more characters, ".tmp-", then
 * one to ten digits.
 */
#include "tree/temp_names.hpp"

namespace kestrand::tree_cmd {

bool is_temporary_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  // Only the last ".tmp-" is taken.
  const auto tag = name.rfind(".tmp-");
  if (tag == std::string_view::npos || tag < 2) return false;  // ".x.tmp-1" at the least
  const std::string_view pid = name.substr(tag + 5);
  if (pid.empty() || pid.size() > 10) return false;
  for (char c : pid)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kestrand::tree_cmd
