#pragma once

// The names the bake gives files while it writes them, before renaming them into place:
// ".{name}.tmp-{pid}" in the same folder (at most ten digits). A file of that form left behind is a remnant of
// a bake that was interrupted.

#include <string_view>

namespace kestrand::tree_cmd {

bool is_temporary_name(std::string_view name);

}  // namespace kestrand::tree_cmd
