#pragma once

// A tree in an S3 bucket under a prefix, read with signed requests. Keys are the tree's
// relative paths below the prefix. A convention link is stored as a zero-byte object whose
// x-amz-website-redirect-location names its shard ("/PREFIX/shards/ab/ab….bin"); this
// source reports such an object as a link whose target is that shard's path relative to
// the link ("../ab/ab….bin"), as a folder holds it, so links are checked the same way.
// "Folders" are key prefixes: a path with keys below it is a directory.

#include <memory>
#include <string>

#include "tarnwick/s3/client.hpp"
#include "tarnwick/s3/settings.hpp"
#include "tarnwick/tree/source.hpp"

namespace tarnwick::s3 {

class S3Source final : public tree::TreeSource {
 public:
  static std::expected<std::unique_ptr<S3Source>, std::string> open(S3Location location, S3Settings settings,
                                                                    ClientOptions options = {});

  std::string describe() const override { return location_.display(); }
  tree::SourceTraits traits() const override { return {.sees_links = true, .can_list = true}; }

  tree::SourceResult<std::vector<std::uint8_t>> read(const tree::ReadRequest& request) override;
  tree::SourceResult<tree::EntryStat> stat(std::string_view path) override;
  tree::SourceResult<void> list(std::string_view dir,
                                const std::function<bool(const tree::DirEntry&)>& visit) override;
  void read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) override;
  void stat_many(std::size_t count, const PathAt& path_at, const StatDone& done) override;

  S3Client& client() { return client_; }
  const S3Location& location() const { return location_; }

  // The redirect a convention link at `link_path` carries to reach `target_path` (both
  // tree-relative): "/PREFIX/target_path".
  std::string redirect_for(std::string_view target_path) const;

 private:
  S3Source(S3Location location, S3Client client) : location_(std::move(location)), client_(std::move(client)) {}

  // What an answer to a GET or HEAD of `path` says, as the source interface puts it.
  tree::SourceResult<tree::EntryStat> stat_from(std::string_view path, const S3Response& response);
  tree::SourceError error_for(std::string_view path, const S3Error& error) const;

  S3Location location_;
  S3Client client_;
};

// The target text of a link at `link_path` pointing at `target_path` (both tree-relative):
// "shards/x/1.bin" → "shards/ab/2.bin" gives "../ab/2.bin".
std::string relative_link_target(std::string_view link_path, std::string_view target_path);

}  // namespace tarnwick::s3
