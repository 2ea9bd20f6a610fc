#pragma once

// The S3 calls a tree needs, built on S3Client: bucket checks and creation, object
// PUT/GET/HEAD, listing under a prefix (ListObjectsV2, every page), and deletion in batches
// of up to 1000 keys with the multi-object delete call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/s3/client.hpp"

namespace tarnwick::s3 {

// true when the bucket exists and these credentials may use it; false on 404.
std::expected<bool, S3Error> bucket_exists(S3Client& client);
std::expected<void, S3Error> create_bucket(S3Client& client);

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string cache_control;
  std::string content_type;
  std::string redirect_location;  // x-amz-website-redirect-location
  std::string etag;
};

// nullopt when there is no such key.
std::expected<std::optional<ObjectInfo>, S3Error> head_object(S3Client& client, const std::string& key);
// nullopt when there is no such key; an answer longer than max_bytes is an error.
std::expected<std::optional<std::vector<std::uint8_t>>, S3Error> get_object(S3Client& client, const std::string& key,
                                                                            std::size_t max_bytes);

struct PutObject {
  std::string key;
  std::vector<std::uint8_t> body;
  std::string body_sha256;  // hex; computed when empty
  std::string content_type = "application/octet-stream";
  std::string cache_control;      // omitted when empty
  std::string redirect_location;  // omitted when empty
};

S3Request put_request(PutObject object);
std::expected<void, S3Error> put_object(S3Client& client, PutObject object);

struct ListedKey {
  std::string key;
  std::uint64_t size = 0;
};
// Every key under `prefix` (a plain string prefix; pass "a/" for a folder).
std::expected<std::vector<ListedKey>, S3Error> list_objects(S3Client& client, const std::string& prefix,
                                                           int page_size = 1000);

// One level below `prefix` ("a/"): the keys directly in it and the names of the "folders"
// (common prefixes up to the next "/", with that "/"). `limit` stops early (0: no limit).
struct FolderListing {
  std::vector<ListedKey> keys;
  std::vector<std::string> folders;
};
std::expected<FolderListing, S3Error> list_folder(S3Client& client, const std::string& prefix,
                                                  std::size_t limit = 0);

// Deletes the keys, up to 1000 a request, batches in flight at once. A key that was already
// gone counts as deleted; a key the store refused to delete is an error naming it.
std::expected<void, S3Error> delete_objects(S3Client& client, std::span<const std::string> keys);

// Bucket settings used by tests and the README's walk-through: a website configuration (so
// the website endpoint answers) and a policy letting anyone read objects.
std::expected<void, S3Error> put_bucket_website(S3Client& client, const std::string& index_document);
std::expected<void, S3Error> put_public_read_policy(S3Client& client);

}  // namespace tarnwick::s3
