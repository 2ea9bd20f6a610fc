#pragma once

// Version 2 gives each namespace a folder of links and a catalog, both named by its slug
// (the label with every "/" made "-"). Labels whose slugs cannot serve are refused before
// anything is written under them.

#include "bake/bundle.hpp"
#include "error.hpp"

namespace kestrand {

// Refuses labels whose slug cannot name a folder of its own ("." or "..") and labels
// that share one slug.
ToolResult<void> check_namespace_slugs(const InputBundle& bundle);

}  // namespace kestrand
