#pragma once

// Many HTTP transfers at once over a few kept-alive connections (libcurl's multi interface).
//
// A baked tree is hundreds of thousands of small files, so what costs is the round trip per
// file, not the bytes: the client keeps up to `connections` transfers in flight, one per
// connection, and libcurl reuses each connection for the next request instead of opening a
// new one. Requests are pulled from the caller as room frees up, so a million URLs never
// sit in memory at once, and each body is handed to the caller when it is complete, from a
// buffer the client reuses.
//
// Failures that a later try may not meet — a refused or dropped connection, a timeout or
// stall, a 5xx (or 408, 429) answer — are tried again after a pause that doubles each
// time. After the last try the error names the URL, the status or the transport's message
// and the number of tries. Once one request has failed that way, the server is taken to be
// down: requests not yet started fail at once instead of each waiting through its own tries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::http {

struct HttpOptions {
  std::size_t connections = 8;                 // transfers in flight, and connections kept open
  int tries = 5;                               // attempts per request, the first included
  std::chrono::milliseconds backoff{250};      // pause before the second try; doubles, at most 8 s
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_timeout{30'000};  // a transfer that receives nothing this long fails
};

inline constexpr std::uint64_t NO_BODY_LIMIT = std::numeric_limits<std::uint64_t>::max();

struct HttpRequest {
  std::string url;
  bool head = false;                      // HEAD instead of GET
  std::uint64_t max_size = NO_BODY_LIMIT;  // a longer body fails with `too_large`, unread
  bool keep_headers = false;              // hand the response's header lines to the caller
  std::string range{};                    // a byte range such as "0-99", or empty for the whole file
};

// A completed transfer with a 2xx status. The body and headers are valid only during the
// callback that receives them.
struct HttpResponse {
  long status = 0;
  std::span<const std::uint8_t> body;
  std::int64_t content_length = -1;         // the Content-Length announced, -1 when none
  std::span<const std::string> headers;   // "Name: value" lines of the final response
  int tries = 1;
};

enum class HttpErrorKind {
  status,     // the server answered with a status other than 2xx
  transport,  // no complete answer: connection, timeout, TLS, ...
  too_large,  // the body is longer than the request allowed
  skipped,    // not tried, because the server had kept failing on an earlier request
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string method;   // "GET" or "HEAD"
  std::string url;
  long status = 0;      // the HTTP status of `status` errors, 0 otherwise
  std::string message;  // "HTTP 503 Service Unavailable", a transport message, ...
  int tries = 0;

  // "GET http://host/path: HTTP 503 Service Unavailable (5 tries)"
  std::string display() const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(const HttpOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& options() const { return options_; }

  // Runs `count` requests: request_at(i) is called once for each i in ascending order when
  // there is room to start it; done(i, result) once for each i, in any order, on the
  // calling thread, before run returns. Neither callback may call back into the client.
  using RequestAt = std::function<HttpRequest(std::size_t index)>;
  using Done = std::function<void(std::size_t index, const HttpResult& result)>;
  void run(std::size_t count, const RequestAt& request_at, const Done& done);

  // One request, its body copied out.
  struct OwnedResponse {
    long status = 0;
    std::vector<std::uint8_t> body;
    std::int64_t content_length = -1;
    std::vector<std::string> headers;
  };
  std::expected<OwnedResponse, HttpError> fetch(const HttpRequest& request);

  // Forget that the server failed earlier; requests are tried again.
  void reset_failure() { failed_ = false; }

 private:
  struct Impl;
  HttpClient(const HttpOptions& options, std::unique_ptr<Impl> impl);

  HttpOptions options_;
  std::unique_ptr<Impl> impl_;
  bool failed_ = false;
  std::string failure_;  // display() of the failure that stopped the client
};

// The path part of a URL made of a relative path: every byte but unreserved characters
// and '/' percent-encoded.
std::string url_encode_path(std::string_view path);

}  // namespace tarnwick::http
