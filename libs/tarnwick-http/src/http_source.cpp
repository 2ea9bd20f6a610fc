/*
 * Adapts an HTTP client to the tree source interface. Tree paths are URL-encoded and appended to a
 * base URL that ends in '/'; reads are GET requests and stats are HEAD requests. open checks the
 * base and creates the client. read uses the client's single fetch, while stat, read_many and
 * stat_many go through its batch run, which builds a request per index and hands each result to a
 * completion callback. Client errors become source error kinds, with 404 and 410 meaning not
 * found, or a missing entry for stat.
 */
#include "tarnwick/http/http_source.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace tarnwick::http {
namespace {

using tree::EntryKind;
using tree::EntryStat;
using tree::SourceError;
using tree::SourceErrorKind;

// Only a 404 or 410 status becomes not_found; any other status stays remote, and transport
// failures and skipped requests both map to io.
SourceError source_error(std::string_view path, const HttpError& e) {
  SourceErrorKind kind = SourceErrorKind::remote;
  switch (e.kind) {
    case HttpErrorKind::status:
      if (e.status == 404 || e.status == 410) kind = SourceErrorKind::not_found;
      break;
    case HttpErrorKind::too_large: kind = SourceErrorKind::too_large; break;
    case HttpErrorKind::transport:
    case HttpErrorKind::skipped: kind = SourceErrorKind::io; break;
  }
  return SourceError{kind, std::string(path), e.display()};
}

SourceResult<EntryStat> stat_of(std::string_view path, const HttpResult& result) {
  if (!result) {
    // For stat a gone path is not an error: a 404 or 410 yields a default-built EntryStat rather
    // than a SourceError.
    if (result.error().kind == HttpErrorKind::status &&
        (result.error().status == 404 || result.error().status == 410))
      return EntryStat{};  // missing
    return std::unexpected(source_error(path, result.error()));
  }
  // A negative content_length is how a HEAD answer without a length shows up, and a size cannot be
  // reported without one.
  if (result->content_length < 0)
    return std::unexpected(SourceError{SourceErrorKind::remote, std::string(path),
                                       "HEAD gave no Content-Length, so the size is unknown"});
  return EntryStat{EntryKind::file, static_cast<std::uint64_t>(result->content_length), {}};
}

}  // namespace

bool is_url(std::string_view location) {
  return location.starts_with("http://") || location.starts_with("https://");
}

SourceResult<std::unique_ptr<HttpSource>> HttpSource::open(std::string base, const HttpOptions& options) {
  if (!is_url(base) || base.find_first_of(" \t\r\n?#") != std::string::npos)
    return std::unexpected(SourceError{SourceErrorKind::invalid_path, "",
                                       fmt::format("{:?} is not an http:// or https:// URL", base)});
  if (!base.ends_with('/')) base.push_back('/');
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(SourceError{SourceErrorKind::io, "", client.error()});
  return std::unique_ptr<HttpSource>(new HttpSource(std::move(base), std::move(*client)));
}

std::string HttpSource::url_of(std::string_view path) const { return base_ + url_encode_path(path); }

SourceResult<std::vector<std::uint8_t>> HttpSource::read(const tree::ReadRequest& request) {
  if (!tree::is_tree_path(request.path)) return std::unexpected(tree::invalid_path_error(request.path));
  auto response = client_->fetch(HttpRequest{.url = url_of(request.path), .max_size = request.max_size});
  if (!response) return std::unexpected(source_error(request.path, response.error()));
  return std::move(response->body);
}

SourceResult<EntryStat> HttpSource::stat(std::string_view path) {
  if (!tree::is_tree_path(path)) return std::unexpected(tree::invalid_path_error(path));
  SourceResult<EntryStat> out;
  // A batch of one sends the HEAD through the same path as stat_many, so its result is mapped by
  // stat_of.
  client_->run(
      1, [&](std::size_t) { return HttpRequest{.url = url_of(path), .head = true}; },
      [&](std::size_t, const HttpResult& result) { out = stat_of(path, result); });
  return out;
}

// The batch calls keep the path of each request in flight for its messages. A path that is
// not a plain tree path never reaches the wire: its request carries an empty URL, which
// libcurl refuses at once, and the refusal is reported as `invalid_path`.
void HttpSource::read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) {
  // Entries are added when a request is built and extracted when its result arrives, so the map
  // holds only paths still in flight.
  std::unordered_map<std::size_t, std::string> paths;
  client_->run(
      count,
      [&](std::size_t i) {
        tree::ReadRequest r = request_at(i);
        HttpRequest h{.url = tree::is_tree_path(r.path) ? url_of(r.path) : std::string(), .max_size = r.max_size};
        // The path is moved into the map only after url_of has read it.
        paths.emplace(i, std::move(r.path));
        return h;
      },
      [&](std::size_t i, const HttpResult& result) {
        auto node = paths.extract(i);
        const std::string& path = node.mapped();
        // The path is checked before the result, so an invalid path is reported as invalid_path
        // whatever error the empty URL produced.
        if (!tree::is_tree_path(path)) {
          done(i, std::unexpected(tree::invalid_path_error(path)));
        } else if (!result) {
          done(i, std::unexpected(source_error(path, result.error())));
        } else {
          done(i, result->body);
        }
      });
}

void HttpSource::stat_many(std::size_t count, const PathAt& path_at, const StatDone& done) {
  std::unordered_map<std::size_t, std::string> paths;
  client_->run(
      count,
      [&](std::size_t i) {
        std::string path = path_at(i);
        HttpRequest h{.url = tree::is_tree_path(path) ? url_of(path) : std::string(), .head = true};
        paths.emplace(i, std::move(path));
        return h;
      },
      [&](std::size_t i, const HttpResult& result) {
        auto node = paths.extract(i);
        const std::string& path = node.mapped();
        if (!tree::is_tree_path(path)) {
          done(i, std::unexpected(tree::invalid_path_error(path)));
        } else {
          // stat_of handles failures too, so a 404 here becomes a missing entry rather than an
          // error.
          done(i, stat_of(path, result));
        }
      });
}

}  // namespace tarnwick::http
