#pragma once

// prune of a tree in an S3 bucket: the keep rules of a folder's prune. Shard objects that no
// catalog (or version 1 member) of the bucket's tree or of a kept tree refers to, and
// convention-link objects for ids the bucket's catalogs no longer hold, are deleted with the
// multi-object delete call, up to 1000 keys a request. Other keys under the prefix are left
// alone. A bucket whose tree cannot be read whole is refused before anything is deleted.
//
// A publish sends shards before its manifest: do not prune while one runs, or keep the tree
// being published with --keep.

#include <memory>
#include <vector>

#include "tarnwick/s3/s3_source.hpp"
#include "tarnwick/tree/source.hpp"
#include "tree/prune.hpp"

namespace kestrand::tree_cmd {

tarnwick::tree::TreeResult<PruneReport> prune_bucket(tarnwick::s3::S3Source& bucket,
                                                     const std::vector<tarnwick::tree::TreeSource*>& keep,
                                                     bool dry_run);

}  // namespace kestrand::tree_cmd
