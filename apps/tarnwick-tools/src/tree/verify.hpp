#pragma once

// verify: every check a client relies on, run against any source.
//
// - manifest.json parses;
// - version 2: each namespace's catalog decodes (magic, version, CRC, trailer); each
//   distinct shard is a regular file of its row's size whose SHA-256 starts with the row's
//   prefix (hashed once however many rows share it); each convention link points at its
//   row's shard;
// - version 1: each member's file has its size and SHA-256;
// - boot.rpk has the manifest's size and SHA-256, opens as an archive, holds exactly the
//   keys of `covers` (version 1) or keys the catalogs list (version 2), and each entry's
//   bytes hash to its row.
// Where the source can list folders, unreferenced shards, links for ids no catalog holds
// and leftover temporary files are noted. Quick mode checks kinds and sizes and hashes
// nothing but the boot pack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/tree/source.hpp"
#include "tree/findings.hpp"

namespace kestrand::tree_cmd {

struct VerifyOptions {
  bool quick = false;
  bool progress = false;
};

struct VerifyReport {
  std::string tree;
  bool quick = false;
  std::uint32_t version = 0;  // 0 when manifest.json could not be read
  std::size_t namespaces = 0;
  std::size_t resources = 0;
  std::size_t shards = 0;  // distinct shard files checked
  std::uint64_t shard_bytes = 0;
  std::size_t links = 0;
  std::size_t boot_entries = 0;
  bool listed = false;  // the source could list folders, so notes were looked for
  std::vector<Finding> problems;
  std::vector<Finding> notes;
};

VerifyReport verify_tree(tarnwick::tree::TreeSource& source, const VerifyOptions& options);

// The short summary for standard output.
std::string render_verify_summary(const VerifyReport& report);
// The whole report as one JSON object.
std::string render_verify_json(const VerifyReport& report);

}  // namespace kestrand::tree_cmd
