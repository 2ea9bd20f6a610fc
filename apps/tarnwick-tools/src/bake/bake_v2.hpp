#pragma once

// Version 2 of the bake (the default): shards named by the first 16 digest bytes and spread
// over prefix folders, "shards/{prefix2}/{sha256}.bin"; a convention link per resource,
// "shards/{slug}/0x{id:08X}.bin"; a catalog per namespace, "manifest/{slug}.bin"; and a
// small manifest.json of URL templates.

#include <memory>

#include "bake/bake_version.hpp"

namespace kestrand {

// The version 2 side of the bake: refuses namespaces whose slugs cannot name their folders
// and catalogs, keeps the catalog rows, and writes the links and catalogs from them.
std::unique_ptr<BakeVersion> make_bake_v2();

}  // namespace kestrand
