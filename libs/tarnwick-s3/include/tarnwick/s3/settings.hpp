#pragma once

// Where an S3 tree lives and how to reach it: "s3://BUCKET[/PREFIX]" plus the endpoint,
// region and credentials, taken from options or the standard AWS variables.
//
// The secret key and session token are held only to sign requests: nothing here renders
// them, and no error of this library quotes them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::s3 {

struct S3Location {
  std::string bucket;
  std::string prefix;  // "" or "a/b" without leading or trailing slashes

  // The key of a tree-relative path ("shards/ab/….bin" → "PREFIX/shards/ab/….bin").
  std::string key_of(std::string_view relative) const;
  // "s3://bucket/prefix" as the user wrote it, normalised.
  std::string display() const;
};

// Parses "s3://BUCKET" or "s3://BUCKET/PREFIX". The bucket name follows S3's rules (3 to 63
// characters of lower-case letters, digits, "." and "-", starting and ending with a letter or
// digit); the prefix may not contain empty, "." or ".." segments.
std::expected<S3Location, std::string> parse_s3_url(std::string_view url);

bool is_s3_url(std::string_view text);

struct S3Settings {
  std::string endpoint;  // "http://127.0.0.1:8000"; empty: AWS's regional endpoint
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when not used

  // Custom endpoints are addressed path-style (http://host/bucket/key); AWS itself
  // virtual-hosted (https://bucket.s3.region.amazonaws.com/key).
  bool path_style() const { return !endpoint.empty(); }
};

// Options given on the command line win over the environment: AWS_ENDPOINT_URL, AWS_REGION
// (then AWS_DEFAULT_REGION, then "us-east-1"), AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN. Missing keys are an error naming the variable.
struct S3SettingOverrides {
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
};
std::expected<S3Settings, std::string> settings_from_environment(const S3SettingOverrides& overrides = {});

}  // namespace tarnwick::s3
