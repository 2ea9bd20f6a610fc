/*
 * Presents an S3 bucket and prefix as a tree source. Paths map to keys through S3Location::key_of:
 * objects are files, prefixes with something below them are directories, and objects carrying a
 * website redirect header are links. The single read and stat calls go through read_many and
 * stat_many with a count of one. Those batch calls run their requests through client_.run and
 * report each path's result through its done callback, so the batch itself cannot fail. stat_many
 * works in two rounds: a HEAD per path, then a one-key listing for each path that had no object,
 * to tell a folder from a missing entry.
 */
#include "tarnwick/s3/s3_source.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "tarnwick/s3/objects.hpp"
#include "xml.hpp"

namespace tarnwick::s3 {

namespace {

using tree::EntryKind;
using tree::EntryStat;
using tree::SourceError;
using tree::SourceErrorKind;
using tree::SourceResult;

// Splits on every '/', keeping empty segments: "a/b" gives {"a","b"}, "" gives {""}, and "a/"
// gives {"a",""}, because the loop runs while start <= size.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Makes an absolute tree path relative to the link's folder: shared leading folders are dropped,
// one "../" is added for each remaining folder of the link, and then the rest of the target
// follows. Link "a/b/l" and target "a/c/t" give from {a,b} and to {a,c,t}, common 1, so the result
// is "../c/t". The common + 1 < to.size() bound never counts the target's last segment as shared,
// so link "a/l" with target "a" gives "../a".
std::string relative_link_target(std::string_view link_path, std::string_view target_path) {
  auto from = split(link_path);
  from.pop_back();  // the link's own name
  const auto to = split(target_path);
  std::size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out += "../";
  for (std::size_t i = common; i < to.size(); ++i) {
    out += to[i];
    if (i + 1 < to.size()) out += "/";
  }
  return out;
}

// A failure to create the client is passed on as its error string, unchanged.
std::expected<std::unique_ptr<S3Source>, std::string> S3Source::open(S3Location location, S3Settings settings,
                                                                     ClientOptions options) {
  auto client = S3Client::create(std::move(settings), location.bucket, options);
  if (!client) return std::unexpected(std::move(client).error());
  return std::unique_ptr<S3Source>(new S3Source(std::move(location), std::move(*client)));
}

// Website redirects are absolute from the bucket root: prefix "site" and target "docs/x" give
// "/site/docs/x".
std::string S3Source::redirect_for(std::string_view target_path) const {
  return "/" + location_.key_of(target_path);
}

// too_large takes precedence; status 0, meaning no HTTP status, becomes io, and any other status
// becomes remote.
SourceError S3Source::error_for(std::string_view path, const S3Error& error) const {
  SourceErrorKind kind = SourceErrorKind::remote;
  if (error.too_large) kind = SourceErrorKind::too_large;
  else if (error.status == 0) kind = SourceErrorKind::io;
  return SourceError{kind, std::string(path), error.message};
}

// Reads a HEAD answer that was not a 404: a redirect header makes a link, otherwise the object is
// a file sized by content-length.
SourceResult<EntryStat> S3Source::stat_from(std::string_view path, const S3Response& r) {
  if (!r.ok()) {
    return std::unexpected(error_for(path, error_from_response(Method::Head, client_.bucket(),
                                                               location_.key_of(path), r)));
  }
  const auto redirect = r.header("x-amz-website-redirect-location");
  if (!redirect.empty()) {
    // own is this source's root as a redirect path, "/site/" or just "/" with no prefix. A
    // redirect under it whose remainder is a valid tree path is made relative to the link; any
    // other redirect is kept verbatim as the target.
    const std::string own = "/" + (location_.prefix.empty() ? std::string() : location_.prefix + "/");
    std::string target(redirect);
    if (redirect.starts_with(own) && tree::is_tree_path(redirect.substr(own.size()))) {
      target = relative_link_target(path, redirect.substr(own.size()));
    }
    return EntryStat{.kind = EntryKind::link, .size = 0, .link_target = std::move(target)};
  }
  EntryStat st{.kind = EntryKind::file, .size = 0, .link_target = {}};
  const auto len = r.header("content-length");
  // A missing or unparsable content-length leaves size at 0.
  std::from_chars(len.data(), len.data() + len.size(), st.size);
  return st;
}

// The span handed to done points into the response body, so it is copied into an owned vector
// inside the callback; the result is whatever the callback stored for index 0.
SourceResult<std::vector<std::uint8_t>> S3Source::read(const tree::ReadRequest& request) {
  std::optional<SourceResult<std::vector<std::uint8_t>>> out;
  read_many(1, [&](std::size_t) { return request; },
            [&](std::size_t, SourceResult<std::span<const std::uint8_t>> bytes) {
              if (bytes)
                out = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
              else
                out = std::unexpected(std::move(bytes).error());
            });
  return std::move(*out);
}

// Same pattern as read: a one-element stat_many whose callback result is moved out.
SourceResult<EntryStat> S3Source::stat(std::string_view path) {
  std::optional<SourceResult<EntryStat>> out;
  stat_many(1, [&](std::size_t) { return std::string(path); },
            [&](std::size_t, SourceResult<EntryStat> st) { out = std::move(st); });
  return std::move(*out);
}

void S3Source::read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) {
  // Validated paths are stored by index, so the completion lambda can name the path of each
  // outcome.
  std::vector<std::string> paths(count);
  // A path the source refuses is answered without a request; the rest are a GET each. A
  // failed GET ends only its own read, so the batch itself cannot fail.
  (void)client_.run(
      count,
      [&](std::size_t i) -> std::expected<std::optional<S3Request>, S3Error> {
        auto req = request_at(i);
        if (!tree::is_tree_path(req.path)) {
          done(i, std::unexpected(tree::invalid_path_error(req.path)));
          return std::nullopt;
        }
        paths[i] = std::move(req.path);
        S3Request s;
        s.key = location_.key_of(paths[i]);
        // max_size is a 64-bit cap clamped to size_t, so a cap above SIZE_MAX becomes SIZE_MAX
        // instead of wrapping.
        s.max_body = static_cast<std::size_t>(
            std::min<std::uint64_t>(req.max_size, std::numeric_limits<std::size_t>::max()));
        return s;
      },
      [&](std::size_t i, S3Client::Outcome&& outcome) -> std::expected<void, S3Error> {
        const auto& path = paths[i];
        if (!outcome) {
          done(i, std::unexpected(error_for(path, outcome.error())));
        } else if (outcome->status == 404) {
          const auto e = error_from_response(Method::Get, client_.bucket(), location_.key_of(path), *outcome);
          done(i, std::unexpected(SourceError{
                      SourceErrorKind::not_found, path,
                      e.code == "NoSuchBucket" ? fmt::format("no such bucket {:?}", client_.bucket()) : "no such key"}));
        } else if (!outcome->ok()) {
          done(i, std::unexpected(error_for(path, error_from_response(Method::Get, client_.bucket(),
                                                                      location_.key_of(path), *outcome))));
        } else if (!outcome->header("x-amz-website-redirect-location").empty()) {
          done(i, std::unexpected(
                      SourceError{SourceErrorKind::not_regular, path, "is a convention link (a redirect)"}));
        } else {
          // The span borrows the outcome's body and is valid only during this call of done.
          done(i, std::span<const std::uint8_t>(outcome->body));
        }
        return {};
      });
}

void S3Source::stat_many(std::size_t count, const PathAt& path_at, const StatDone& done) {
  std::vector<std::string> paths(count);
  // Filled by the first run and read by the second, which is sized by absent.size() once every
  // HEAD has been answered.
  std::vector<std::size_t> absent;  // no object: a "folder" when keys lie below it
  (void)client_.run(
      count,
      [&](std::size_t i) -> std::expected<std::optional<S3Request>, S3Error> {
        paths[i] = path_at(i);
        if (!tree::is_tree_path(paths[i])) {
          done(i, std::unexpected(tree::invalid_path_error(paths[i])));
          return std::nullopt;
        }
        S3Request s;
        s.method = Method::Head;
        s.key = location_.key_of(paths[i]);
        return s;
      },
      [&](std::size_t i, S3Client::Outcome&& outcome) -> std::expected<void, S3Error> {
        if (!outcome)
          done(i, std::unexpected(error_for(paths[i], outcome.error())));
        else if (outcome->status == 404)
          absent.push_back(i);
        else
          done(i, stat_from(paths[i], *outcome));
        return {};
      });
  (void)client_.run(
      absent.size(),
      [&](std::size_t j) -> std::expected<std::optional<S3Request>, S3Error> {
        S3Request s;
        // One entry is enough, since any key or common prefix under "key/" proves a folder; path
        // "docs" under prefix "site" lists prefix "site/docs/".
        s.query = query_string({{"list-type", "2"},
                                {"delimiter", "/"},
                                {"max-keys", "1"},
                                {"prefix", location_.key_of(paths[absent[j]]) + "/"}});
        return s;
      },
      [&](std::size_t j, S3Client::Outcome&& outcome) -> std::expected<void, S3Error> {
        const std::size_t i = absent[j];
        if (!outcome) {
          done(i, std::unexpected(error_for(paths[i], outcome.error())));
        } else if (!outcome->ok()) {
          // No key is given to the error, because this request is a listing.
          done(i, std::unexpected(error_for(paths[i], error_from_response(Method::Get, client_.bucket(), {}, *outcome))));
        } else if (auto page = parse_list_page(outcome->body); !page) {
          done(i, std::unexpected(SourceError{SourceErrorKind::remote, paths[i], page.error()}));
        } else {
          // A path with nothing below it is a successful stat of kind missing, not an error.
          const bool folder = !page->objects.empty() || !page->common_prefixes.empty();
          done(i, EntryStat{.kind = folder ? EntryKind::directory : EntryKind::missing, .size = 0, .link_target = {}});
        }
        return {};
      });
}

// Visits dir's direct children, folders first and then keys, and returns without error as soon as
// visit returns false. An empty dir means the source root.
SourceResult<void> S3Source::list(std::string_view dir, const std::function<bool(const tree::DirEntry&)>& visit) {
  if (!dir.empty() && !tree::is_tree_path(dir)) return std::unexpected(tree::invalid_path_error(dir));
  // prefix is dir's key plus "/", or empty when both dir and the location prefix are empty, so
  // listing starts at the bucket root.
  const std::string prefix = location_.key_of(dir).empty() ? std::string() : location_.key_of(dir) + "/";
  auto listing = list_folder(client_, prefix);
  if (!listing) return std::unexpected(error_for(dir, listing.error()));
  for (const auto& f : listing->folders) {
    // Common prefixes carry the full prefix and a trailing slash: prefix "site/docs/" with folder
    // "site/docs/img/" gives "img".
    std::string name = f.substr(prefix.size());
    if (name.ends_with('/')) name.pop_back();
    if (name.empty()) continue;
    if (!visit(tree::DirEntry{.name = std::move(name), .kind = EntryKind::directory})) return {};
  }
  // Listing does not say which objects are redirects; a caller that needs to know stats them.
  for (const auto& k : listing->keys) {
    std::string name = k.key.substr(prefix.size());
    // A key equal to the prefix itself, such as "site/docs/", leaves an empty name and is skipped.
    if (name.empty()) continue;
    if (!visit(tree::DirEntry{.name = std::move(name), .kind = EntryKind::file})) return {};
  }
  return {};
}

}  // namespace tarnwick::s3
