#pragma once

// Version 1 of the bake: shards named by the whole digest, "shards/{sha256}.bin", and a
// manifest.json that lists every resource with its shard.

#include <memory>

#include "bake/bake_version.hpp"

namespace kestrand {

// The version 1 side of the bake: keeps a row per resource with its digest, and lists them
// all as the manifest's members.
std::unique_ptr<BakeVersion> make_bake_v1();

}  // namespace kestrand
