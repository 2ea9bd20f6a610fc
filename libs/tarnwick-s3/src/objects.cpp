/*
 * Wraps single S3 bucket and object operations around S3Client. Each function builds an S3Request,
 * sends it with client.send (or client.run for batched deletes), and turns a non-ok answer into an
 * S3Error through error_from_response. A 404 from HEAD or GET comes back as an absent value rather
 * than an error, so callers can tell missing from failing. The listing functions loop over
 * ListObjectsV2 pages, carrying each parsed page's continuation token into the next request until
 * a page is not truncated. Both bucket settings share one helper that adds a Content-MD5 header
 * over the exact body sent.
 */
#include "tarnwick/s3/objects.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tarnwick/common/try.hpp"
#include "xml.hpp"

namespace tarnwick::s3 {

namespace {

// Largest number of keys in one delete request: delete_objects makes ceil(n / 1000) batches, so
// 2500 keys give three requests of 1000, 1000 and 500.
constexpr std::size_t kDeleteBatch = 1000;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Returns the base64 text of the MD5 digest, the form the Content-MD5 header takes; len receives
// the digest length, and EncodeBlock's return value n is the encoded length without its
// terminating NUL, so only the text is copied.
std::string md5_base64(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Takes the method and key from the request, so the message names what was attempted.
S3Error failed(S3Client& client, const S3Request& r, const S3Response& resp) {
  return error_from_response(r.method, client.bucket(), r.key, resp);
}

// PUTs the body to the bucket with one bare query parameter naming the setting ("website" or
// "policy"); the MD5 is computed after the body is copied into the request, so it covers exactly
// the bytes sent.
std::expected<void, S3Error> put_bucket_setting(S3Client& client, std::string_view name, std::string_view body) {
  S3Request r;
  r.method = Method::Put;
  r.query = query_string({{std::string(name), ""}});
  r.body = bytes_of(body);
  r.headers.emplace_back("Content-MD5", md5_base64(r.body));
  const auto resp = TRY(client.send(r));
  if (!resp.ok()) return std::unexpected(failed(client, r, resp));
  return {};
}

}  // namespace

// HEAD on the bucket itself, with no key: 404 gives false, any other non-ok status is an error.
std::expected<bool, S3Error> bucket_exists(S3Client& client) {
  S3Request r;
  r.method = Method::Head;
  const auto resp = TRY(client.send(r));
  if (resp.status == 404) return false;
  if (!resp.ok()) {
    // A HEAD answer has no body: name the usual causes.
    auto e = failed(client, r, resp);
    if (resp.status == 403) {
      e.message += " (access denied: check AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, and the bucket's owner)";
    }
    return std::unexpected(std::move(e));
  }
  return true;
}

std::expected<void, S3Error> create_bucket(S3Client& client) {
  S3Request r;
  r.method = Method::Put;
  const auto resp = TRY(client.send(r));
  if (!resp.ok()) return std::unexpected(failed(client, r, resp));
  return {};
}

// Returns nullopt on 404; otherwise ObjectInfo is filled from the response headers. A missing or
// unparsable content-length leaves info.size as ObjectInfo initialised it, since the from_chars
// result is not checked.
std::expected<std::optional<ObjectInfo>, S3Error> head_object(S3Client& client, const std::string& key) {
  S3Request r;
  r.method = Method::Head;
  r.key = key;
  const auto resp = TRY(client.send(r));
  if (resp.status == 404) return std::nullopt;
  if (!resp.ok()) return std::unexpected(failed(client, r, resp));
  ObjectInfo info;
  const auto len = resp.header("content-length");
  std::from_chars(len.data(), len.data() + len.size(), info.size);
  info.cache_control = resp.header("cache-control");
  info.content_type = resp.header("content-type");
  info.redirect_location = resp.header("x-amz-website-redirect-location");
  info.etag = resp.header("etag");
  return info;
}

// max_bytes becomes the request's body cap; 404 gives nullopt, and on success the body is moved
// out of the response.
std::expected<std::optional<std::vector<std::uint8_t>>, S3Error> get_object(S3Client& client, const std::string& key,
                                                                            std::size_t max_bytes) {
  S3Request r;
  r.key = key;
  r.max_body = max_bytes;
  auto resp = TRY(client.send(r));
  if (resp.status == 404) return std::nullopt;
  if (!resp.ok()) return std::unexpected(failed(client, r, resp));
  return std::move(resp.body);
}

// Moves every field out of the PutObject. Content-Type is always sent, even when empty, while
// Cache-Control and the website redirect header are added only when non-empty.
S3Request put_request(PutObject object) {
  S3Request r;
  r.method = Method::Put;
  r.key = std::move(object.key);
  r.body = std::move(object.body);
  r.body_sha256 = std::move(object.body_sha256);
  r.headers.emplace_back("Content-Type", std::move(object.content_type));
  if (!object.cache_control.empty()) r.headers.emplace_back("Cache-Control", std::move(object.cache_control));
  if (!object.redirect_location.empty()) {
    r.headers.emplace_back("x-amz-website-redirect-location", std::move(object.redirect_location));
  }
  return r;
}

// r stays alive after sending so that a failure can name its key.
std::expected<void, S3Error> put_object(S3Client& client, PutObject object) {
  const S3Request r = put_request(std::move(object));
  const auto resp = TRY(client.send(r));
  if (!resp.ok()) return std::unexpected(failed(client, r, resp));
  return {};
}

// Collects every key under prefix across all pages, sending page_size as max-keys on each request.
// The loop ends only when a page is not truncated; parse_list_page rejects a truncated page
// without a token, so the loop never re-requests the first page.
std::expected<std::vector<ListedKey>, S3Error> list_objects(S3Client& client, const std::string& prefix,
                                                           int page_size) {
  std::vector<ListedKey> out;
  std::string token;
  for (;;) {
    S3Request r;
    // list-type=2 selects ListObjectsV2; with no delimiter, keys in nested folders are returned
    // too.
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}, {"max-keys", std::to_string(page_size)}};
    if (!prefix.empty()) q.emplace_back("prefix", prefix);
    if (!token.empty()) q.emplace_back("continuation-token", token);
    r.query = query_string(std::move(q));
    const auto resp = TRY(client.send(r));
    if (!resp.ok()) return std::unexpected(failed(client, r, resp));
    auto page = parse_list_page(resp.body);
    if (!page) {
      return std::unexpected(S3Error{fmt::format("list bucket {:?}: {}", client.bucket(), page.error()), resp.status, {}});
    }
    for (auto& o : page->objects) out.push_back({std::move(o.key), o.size});
    if (!page->truncated) break;
    token = std::move(page->next_token);
  }
  return out;
}

// Lists one level below prefix using "/" as the delimiter. It returns direct keys plus common
// prefixes, which still carry the prefix and their trailing slash. A limit of 0 means no limit.
std::expected<FolderListing, S3Error> list_folder(S3Client& client, const std::string& prefix,
                                                  std::size_t limit) {
  FolderListing out;
  std::string token;
  for (;;) {
    S3Request r;
    // Each page asks for at most 1000 entries: limit 250 sends max-keys=250, while limit 0 or 5000
    // sends 1000.
    const std::size_t page_size = limit == 0 ? 1000 : std::min<std::size_t>(limit, 1000);
    std::vector<std::pair<std::string, std::string>> q{
        {"list-type", "2"}, {"delimiter", "/"}, {"max-keys", std::to_string(page_size)}};
    if (!prefix.empty()) q.emplace_back("prefix", prefix);
    if (!token.empty()) q.emplace_back("continuation-token", token);
    r.query = query_string(std::move(q));
    const auto resp = TRY(client.send(r));
    if (!resp.ok()) return std::unexpected(failed(client, r, resp));
    auto page = parse_list_page(resp.body);
    if (!page) {
      return std::unexpected(S3Error{fmt::format("list bucket {:?}: {}", client.bucket(), page.error()), resp.status, {}});
    }
    for (auto& o : page->objects) out.keys.push_back({std::move(o.key), o.size});
    for (auto& p : page->common_prefixes) out.folders.push_back(std::move(p));
    if (!page->truncated) break;
    // The limit is checked only after a whole page is appended, and keys and folders count
    // together. With limit 1500, the first page of 1000 continues the loop and a second full page
    // brings the total to 2000.
    if (limit != 0 && out.keys.size() + out.folders.size() >= limit) break;
    token = std::move(page->next_token);
  }
  return out;
}

// client.run calls the first lambda to build batch i's request and the second with that request's
// outcome; whatever run returns is the result.
std::expected<void, S3Error> delete_objects(S3Client& client, std::span<const std::string> keys) {
  const std::size_t batches = (keys.size() + kDeleteBatch - 1) / kDeleteBatch;
  return client.run(
      batches,
      [&](std::size_t i) -> std::expected<std::optional<S3Request>, S3Error> {
        // Batch i covers keys [i*1000, min(n, (i+1)*1000)); with 2500 keys, batch 2 starts at 2000
        // and holds 500.
        const auto part = keys.subspan(i * kDeleteBatch, std::min(kDeleteBatch, keys.size() - i * kDeleteBatch));
        S3Request r;
        r.method = Method::Post;
        r.query = query_string({{"delete", ""}});
        r.body = bytes_of(delete_request_body(part));
        r.headers.emplace_back("Content-Type", "application/xml");
        r.headers.emplace_back("Content-MD5", md5_base64(r.body));
        return r;
      },
      [&](std::size_t, S3Client::Outcome&& outcome) -> std::expected<void, S3Error> {
        const S3Response resp = TRY(std::move(outcome));
        if (!resp.ok()) {
          // The error carries only the method and bucket, since a batch has no single key.
          S3Request r;
          r.method = Method::Post;
          return std::unexpected(failed(client, r, resp));
        }
        auto result = parse_delete_result(resp.body);
        if (!result) {
          return std::unexpected(S3Error{fmt::format("delete in bucket {:?}: {}", client.bucket(), result.error()),
                                         resp.status, {}});
        }
        // A key reported as NoSuchKey counts as already gone; the first other per-key error fails
        // the batch, naming that key and its reason.
        for (const auto& [key, why] : result->errors) {
          if (why.starts_with("NoSuchKey")) continue;
          return std::unexpected(S3Error{fmt::format("delete {:?} in bucket {:?}: {}", key, client.bucket(), why),
                                         resp.status, {}});
        }
        return {};
      });
}

// Builds the WebsiteConfiguration XML with index_document as its IndexDocument suffix and PUTs it
// as the "website" setting.
std::expected<void, S3Error> put_bucket_website(S3Client& client, const std::string& index_document) {
  std::string body =
      R"(<WebsiteConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><IndexDocument><Suffix>)";
  body += index_document;
  body += "</Suffix></IndexDocument></WebsiteConfiguration>";
  return put_bucket_setting(client, "website", body);
}

// Policy JSON granting s3:GetObject on every object of this bucket to any principal. Doubled
// braces are fmt escapes for literal braces, and the only substitution is the bucket name in the
// resource ARN.
std::expected<void, S3Error> put_public_read_policy(S3Client& client) {
  const std::string body = fmt::format(
      R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::{}/*"]}}]}})",
      client.bucket());
  return put_bucket_setting(client, "policy", body);
}

}  // namespace tarnwick::s3
