#pragma once

// pull: mirrors a served tree (or any source) into a local folder, incrementally.
//
// Order, so that the folder is a tree verify accepts whenever it holds a manifest.json:
//  1. read manifest.json and every catalog from the source, each checked (the manifest
//     parses, catalogs by their CRC and trailer) and held in memory;
//  2. remove the folder's own manifest.json when it differs from the source's: from here
//     until step 7 the folder is not a finished tree;
//  3. fetch the shard files the folder lacks (a regular file of the row's size counts as
//     present), each checked against its row's digest and size before it is written whole;
//  4. make the convention links;
//  5. fetch boot.rpk unless the folder's copy has the manifest's size and SHA-256, and check it;
//  6. write the catalogs that differ;
//  7. write manifest.json.
// A pull that is interrupted leaves no manifest (or the old, untouched one when nothing had
// changed) and resumes where it stopped: shards already written are not fetched again. If
// any file cannot be fetched or fails its check, the pull stops before step 4 and writes no
// manifest. Every write goes through MirrorDir (no link is followed below the folder).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tarnwick/tree/source.hpp"
#include "tree/findings.hpp"

namespace kestrand::tree_cmd {

struct PullOptions {
  std::string dir;
  bool progress = false;
};

struct PullReport {
  std::string source;
  std::string dir;
  std::uint32_t version = 0;
  std::size_t namespaces = 0;
  std::size_t resources = 0;
  std::size_t shards = 0;   // distinct shard files the tree names
  std::size_t present = 0;  // of those, already in the folder
  std::size_t fetched = 0;
  std::uint64_t fetched_bytes = 0;
  std::size_t links = 0;
  bool boot_fetched = false;
  std::size_t catalogs_written = 0;
  bool manifest_written = false;
};

struct PullError {
  std::string message;
  std::vector<Finding> files;  // the files that failed, with the reason

  // The message, then the files (at most SUMMARY_LIMIT) on the lines below.
  std::string display() const;
};

std::expected<PullReport, PullError> pull_tree(tarnwick::tree::TreeSource& source, const PullOptions& options);

std::string render_pull_summary(const PullReport& report);

}  // namespace kestrand::tree_cmd
