#pragma once

// An S3 client over libcurl: requests signed with AWS Signature Version 4 by libcurl itself
// (CURLOPT_AWS_SIGV4, the payload's SHA-256 sent as x-amz-content-sha256), many transfers in
// flight at once through one multi handle whose connections are kept alive and reused, and
// retries with backoff on connection failures, timeouts, 5xx and 429.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/s3/settings.hpp"

namespace tarnwick::s3 {

enum class Method { Get, Head, Put, Post, Delete };

struct S3Error {
  std::string message;  // names the method, bucket and key; never a credential
  long status = 0;      // the HTTP status, or 0 when no answer came
  std::string code;     // S3's error code ("NoSuchBucket"), when the answer carried one
  bool too_large = false;  // the answer was longer than the request's max_body
};

struct S3Request {
  Method method = Method::Get;
  std::string key;    // object key; empty for a request on the bucket itself
  std::string query;  // name=value pairs as given to query_string(); may be empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;  // PUT and POST
  std::string body_sha256;         // lower-case hex of the body's SHA-256; computed when empty
  std::size_t max_body = std::size_t{64} << 20;  // a longer answer fails the request
};

struct S3Response {
  long status = 0;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The value of a header (name in lower case), or "" when absent.
  std::string_view header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Builds a canonical query string: pairs sorted by name, names and values encoded the way
// Signature Version 4 encodes them, and "name=" for a name without a value. libcurl signs
// the query as it stands, so it must already be canonical.
std::string query_string(std::vector<std::pair<std::string, std::string>> pairs);

// Encodes a key for a URL path: every byte but A-Z a-z 0-9 - . _ ~ and "/" as %XX.
std::string uri_encode_path(std::string_view key);

// Turns a non-2xx answer into an error naming the request and S3's code and message.
S3Error error_from_response(Method method, std::string_view bucket, std::string_view key,
                            const S3Response& response);

struct TransferStats {
  std::uint64_t requests = 0;  // every attempt sent, retries included
  std::uint64_t retries = 0;
  std::uint64_t bytes_sent = 0;      // request bodies
  std::uint64_t bytes_received = 0;  // response bodies
};

struct ClientOptions {
  int jobs = 16;  // transfers in flight at once
  int tries = 5;  // attempts per request before its failure is final
  std::chrono::milliseconds first_backoff{100};
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds stall_timeout{60};  // less than one byte a second for this long fails
};

class S3Client {
 public:
  static std::expected<S3Client, std::string> create(S3Settings settings, std::string bucket,
                                                     ClientOptions options = {});
  S3Client(S3Client&&) noexcept;
  S3Client& operator=(S3Client&&) noexcept;
  ~S3Client();

  const std::string& bucket() const;
  const TransferStats& stats() const;
  const ClientOptions& options() const;

  // Sends one request and returns its final answer, whatever its status; an error only when
  // no answer came after the last try, or a 5xx/429 persisted.
  std::expected<S3Response, S3Error> send(S3Request request);

  // Runs `count` requests with up to options().jobs in flight. `make(i)` builds request i
  // when a slot frees (so bodies are read only as they are sent), or returns nullopt when
  // there is nothing to send for i. `done(i, outcome)` gets each sent request's final
  // answer, or its error when no answer came after the last try. The first error returned
  // by either callback ends the batch (transfers in flight are abandoned) and is returned.
  using MakeRequest = std::function<std::expected<std::optional<S3Request>, S3Error>(std::size_t)>;
  using Outcome = std::expected<S3Response, S3Error>;
  using OnResponse = std::function<std::expected<void, S3Error>(std::size_t, Outcome&&)>;
  std::expected<void, S3Error> run(std::size_t count, const MakeRequest& make, const OnResponse& done);

  // The URL of a key, for messages and for requests that need no signature.
  std::string url_of(std::string_view key) const;

 private:
  struct Impl;
  explicit S3Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string_view method_name(Method m);

}  // namespace tarnwick::s3
