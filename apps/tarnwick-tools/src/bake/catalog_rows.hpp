#pragma once

// What version 2 keeps of each resource once its shard is stored: per namespace, in bundle
// order, the file id, size and digest prefix. The convention links and the namespace
// catalogs are both made from these rows after the bundle is released.

#include <string>
#include <vector>

#include "tarnwick/manifest/catalog.hpp"

namespace kestrand {

struct NamespaceRows {
  std::string label;
  std::vector<tarnwick::manifest::CatalogEntry> rows;
};

}  // namespace kestrand
