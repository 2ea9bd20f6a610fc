#pragma once

// publish: uploads a baked tree to an S3 bucket under a prefix, sending only what the
// bucket lacks, in an order that keeps what it serves whole.
//
// What the bucket holds is read from its own manifest.json and catalogs (nothing there:
// everything is new), and the upload set is exactly what `diff --upload-list` gives. It goes
// up in phases, each finished before the next begins: new shards (immutable), then the
// convention links (zero-byte objects redirecting to their shard), then the catalogs and
// boot.rpk (revalidated), and manifest.json last. So at every moment the manifest the bucket
// serves names only objects that are already there. A run that is interrupted leaves the old
// manifest in place; running it again sends the set again and completes it.
//
// Every file is checked before it is sent: a shard against its own name (the SHA-256 it is
// named by), catalogs by decoding, boot.rpk against the manifest's size and SHA-256.

#include <cstdint>
#include <string>

#include "tarnwick/s3/s3_source.hpp"
#include "tarnwick/tree/source.hpp"
#include "tarnwick/tree/tree.hpp"

namespace kestrand::tree_cmd {

struct PublishOptions {
  bool links = true;           // --links keep (default) or skip
  bool create_bucket = false;  // make the bucket when it does not exist
  bool progress = false;
};

struct PublishReport {
  std::string from, to;
  bool fresh = false;        // the bucket held no tree under the prefix
  std::string old_unreadable;  // why the bucket's tree could not be read, when it could not
  std::size_t shards = 0, links = 0, catalogs = 0;
  bool boot = false;
  bool manifest = false;  // false when the bucket already served this very manifest
  std::uint64_t bytes = 0;  // bodies sent
  std::uint64_t requests = 0, retries = 0;
};

tarnwick::tree::TreeResult<PublishReport> publish_tree(tarnwick::tree::TreeSource& local, tarnwick::s3::S3Source& bucket,
                                                       const PublishOptions& options);

std::string render_publish_summary(const PublishReport& report);

}  // namespace kestrand::tree_cmd
