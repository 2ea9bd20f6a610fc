#include "tarnwick/s3/settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace tarnwick::s3 {

namespace {

constexpr std::string_view kScheme = "s3://";

// Accepts 3 to 63 characters of lowercase letters, digits, '.' and '-', starting and ending with a
// letter or digit, with no two dots in a row: "my.site" passes, while "My-site" and "a..b" fail.
bool valid_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  for (char c : b) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return b.find("..") == std::string_view::npos;
}

// An unset variable reads as empty, and callers treat empty the same as unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

bool is_s3_url(std::string_view text) { return text.starts_with(kScheme); }

// The slash is added only when both parts are non-empty: prefix "site" gives "site/a" for "a" and
// "site" for "".
std::string S3Location::key_of(std::string_view relative) const {
  if (prefix.empty()) return std::string(relative);
  if (relative.empty()) return prefix;
  return fmt::format("{}/{}", prefix, relative);
}

std::string S3Location::display() const {
  return prefix.empty() ? fmt::format("s3://{}", bucket) : fmt::format("s3://{}/{}", bucket, prefix);
}

std::expected<S3Location, std::string> parse_s3_url(std::string_view url) {
  if (!is_s3_url(url)) return std::unexpected(fmt::format("not an s3:// URL: {:?}", url));
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  S3Location loc;
  // With no slash, substr to npos takes the whole rest as the bucket.
  loc.bucket = std::string(rest.substr(0, slash));
  if (!valid_bucket(loc.bucket)) {
    return std::unexpected(fmt::format("invalid bucket name {:?} in {:?}", loc.bucket, url));
  }
  if (slash == std::string_view::npos) return loc;
  std::string_view prefix = rest.substr(slash + 1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::size_t start = 0;
  while (start < prefix.size()) {
    auto end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    const auto segment = prefix.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(fmt::format("invalid prefix {:?} in {:?}", prefix, url));
    }
    start = end + 1;
  }
  loc.prefix = std::string(prefix);
  return loc;
}

std::expected<S3Settings, std::string> settings_from_environment(const S3SettingOverrides& overrides) {
  S3Settings s;
  // An empty endpoint passes the scheme check; a non-empty one must be http or https after its
  // trailing slashes are trimmed.
  s.endpoint = overrides.endpoint ? *overrides.endpoint : env("AWS_ENDPOINT_URL");
  while (s.endpoint.ends_with('/')) s.endpoint.pop_back();
  if (!s.endpoint.empty() && !s.endpoint.starts_with("http://") && !s.endpoint.starts_with("https://")) {
    return std::unexpected(fmt::format("endpoint {:?} must begin with http:// or https://", s.endpoint));
  }
  // Region comes from the override, then AWS_REGION, then AWS_DEFAULT_REGION, then "us-east-1"; an
  // override set to an empty string also falls through to the next source.
  s.region = overrides.region ? *overrides.region : env("AWS_REGION");
  if (s.region.empty()) s.region = env("AWS_DEFAULT_REGION");
  if (s.region.empty()) s.region = "us-east-1";
  s.access_key_id = env("AWS_ACCESS_KEY_ID");
  s.secret_access_key = env("AWS_SECRET_ACCESS_KEY");
  s.session_token = env("AWS_SESSION_TOKEN");
  // The session token is optional, but the key id and secret are required.
  if (s.access_key_id.empty()) return std::unexpected(std::string("AWS_ACCESS_KEY_ID is not set"));
  if (s.secret_access_key.empty()) return std::unexpected(std::string("AWS_SECRET_ACCESS_KEY is not set"));
  return s;
}

}  // namespace tarnwick::s3
