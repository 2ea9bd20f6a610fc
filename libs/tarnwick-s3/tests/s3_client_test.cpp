/*
 * Tests the S3 client in two parts. The first part needs no server: it checks URL parsing, SigV4
 * query and path encoding, and reading and writing the XML documents. The second part runs against
 * the local gateway: it creates buckets, puts, gets, heads, lists and deletes objects, and checks
 * the errors for a missing bucket, a wrong secret and an endpoint that never answers. It also
 * sends a raw curl request to the website endpoint to check that it redirects. The helpers build
 * PutObject bodies, make a client with 8 jobs and 3 tries, and give each test its own bucket name,
 * so tests never share a bucket.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "gateway_env.hpp"
#include "tarnwick/s3/client.hpp"
#include "tarnwick/s3/objects.hpp"
#include "tarnwick/s3/settings.hpp"
#include "xml.hpp"

namespace tarnwick::s3 {
namespace {

using testing::g_gateway;

// Copies each character as one byte, so a test string compares directly with the body get_object
// returns.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The empty cache_control and redirect defaults matter because head_object reports these fields
// back as they were stored.
PutObject object(std::string key, std::string_view body, std::string cache_control = "",
                 std::string redirect = "") {
  PutObject o;
  o.key = std::move(key);
  o.body = bytes(body);
  o.cache_control = std::move(cache_control);
  o.redirect_location = std::move(redirect);
  return o;
}

// A first backoff of 1 ms keeps retried calls short, such as the three attempts against the closed
// port below.
ClientOptions options(int jobs, int tries) {
  ClientOptions o;
  o.jobs = jobs;
  o.tries = tries;
  o.first_backoff = std::chrono::milliseconds(1);
  return o;
}

// The process id plus a per-process counter keep names unique across parallel test processes and
// across calls. For example, pid 4242 gives "t4242-0", then "t4242-1".
std::string fresh_bucket() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// The default argument calls g_gateway->settings() on each call, so the gateway must be set before
// any test runs. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions
// returning void.
S3Client client_for(const std::string& bucket, S3Settings settings = g_gateway->settings()) {
  auto c = S3Client::create(std::move(settings), bucket, options(8, 3));
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// Also creates the bucket on the gateway; client_for alone leaves the bucket absent, which the
// missing-bucket test relies on.
S3Client new_bucket() {
  auto c = client_for(fresh_bucket());
  auto made = create_bucket(c);
  EXPECT_TRUE(made) << made.error().message;
  return c;
}

// A trailing slash yields an empty prefix. Names that are too short or upper-case, empty or ".."
// components, and any scheme but s3 are all refused. key_of joins prefix and name with '/', or
// returns the name alone when the prefix is empty.
TEST(S3Url, ParsesBucketAndPrefix) {
  struct Case {
    std::string url, bucket, prefix;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"s3://my-bucket", "my-bucket", "", true},
      {"s3://my-bucket/", "my-bucket", "", true},
      {"s3://my.bucket/game/v1/", "my.bucket", "game/v1", true},
      {"s3://ab", "", "", false},
      {"s3://Upper", "", "", false},
      {"s3://bucket/a//b", "", "", false},
      {"s3://bucket/a/../b", "", "", false},
      {"http://bucket/x", "", "", false},
  };
  for (const auto& c : cases) {
    auto loc = parse_s3_url(c.url);
    // ASSERT stops at the first mismatch, so loc-> below is only reached when a value is present.
    ASSERT_EQ(loc.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(loc->bucket, c.bucket) << c.url;
    EXPECT_EQ(loc->prefix, c.prefix) << c.url;
  }
  EXPECT_EQ(parse_s3_url("s3://bkt/p/q")->key_of("manifest.json"), "p/q/manifest.json");
  EXPECT_EQ(parse_s3_url("s3://bkt")->key_of("manifest.json"), "manifest.json");
}

// Parameters come out sorted by name (continuation-token, list-type, prefix). In a query, '+',
// '=', ' ' and '/' are all percent-encoded. In a path, '/' and '~' are kept and 'ü' becomes its
// two UTF-8 bytes. A parameter with an empty value still gets its '='.
TEST(S3Encoding, QueryIsSortedAndEncodedAsSigV4Expects) {
  EXPECT_EQ(query_string({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x+y=="}}),
            "continuation-token=x%2By%3D%3D&list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(query_string({{"delete", ""}}), "delete=");
  EXPECT_EQ(uri_encode_path("shards/eor-portal/0x0600127D.bin"), "shards/eor-portal/0x0600127D.bin");
  EXPECT_EQ(uri_encode_path("a b/ü~"), "a%20b/%C3%BC~");
}

TEST(S3Xml, ReadsListingsErrorsAndDeleteResults) {
  const auto page = parse_list_page(bytes(
      R"(<?xml version="1.0"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>)"
      R"(<IsTruncated>true</IsTruncated><Contents><Key>a&amp;b</Key><Size>12</Size><ETag>"e1"</ETag></Contents>)"
      R"(<Contents><Key>c</Key><Size>0</Size></Contents><NextContinuationToken>tok</NextContinuationToken>)"
      R"(</ListBucketResult>)"));
  // The first entry shows that "&amp;" is decoded in keys. The second shows that a Contents
  // element without an ETag is still accepted.
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "a&b");
  EXPECT_EQ(page->objects[0].size, 12u);
  EXPECT_EQ(page->objects[1].key, "c");
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "tok");

  // A negative size, a truncated page with no continuation token, and an unclosed document are
  // each refused.
  EXPECT_FALSE(parse_list_page(bytes("<ListBucketResult><Contents><Size>-1</Size></Contents></ListBucketResult>")));
  EXPECT_FALSE(parse_list_page(bytes("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>")));
  EXPECT_FALSE(parse_list_page(bytes("<ListBucketResult><Contents>")));

  const auto err = parse_error_document(bytes("<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>"));
  EXPECT_EQ(err.code, "NoSuchBucket");
  EXPECT_EQ(err.message, "gone");
  // parse_error_document never fails; text that is not XML yields an empty code.
  EXPECT_EQ(parse_error_document(bytes("not xml")).code, "");

  const auto del = parse_delete_result(bytes(
      "<DeleteResult><Deleted><Key>x</Key></Deleted><Error><Key>y</Key><Code>AccessDenied</Code></Error>"
      "</DeleteResult>"));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->deleted, std::vector<std::string>{"x"});
  ASSERT_EQ(del->errors.size(), 1u);
  // Each error pairs the failed key (first) with its code.
  EXPECT_EQ(del->errors[0].first, "y");

  const std::vector<std::string> keys{"a<b>&\"c'"};
  // All five XML special characters in a key must be escaped in the delete request body.
  EXPECT_NE(delete_request_body(keys).find("<Key>a&lt;b&gt;&amp;&quot;c&apos;</Key>"), std::string::npos);
}

TEST(S3Gateway, PutsGetsHeadsListsAndDeletes) {
  auto c = new_bucket();
  ASSERT_TRUE(*bucket_exists(c));

  auto put = put_object(c, object("dir/x y.bin", "hello", "public, max-age=31536000, immutable"));
  ASSERT_TRUE(put) << put.error().message;
  // An empty body with a redirect location; head_object below reports size 0 and the stored
  // headers.
  auto link = put_object(c, object("dir/link.bin", "", "no-cache", "/dir/x y.bin"));
  ASSERT_TRUE(link) << link.error().message;

  auto got = get_object(c, "dir/x y.bin", 100);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, bytes("hello"));
  // A 5-byte object with a limit of 4 fails outright instead of being truncated.
  EXPECT_FALSE(get_object(c, "dir/x y.bin", 4)) << "an answer longer than expected is refused";
  // A missing key is a success holding an empty optional, not an error.
  EXPECT_FALSE(get_object(c, "nothing", 100)->has_value());

  auto info = head_object(c, "dir/link.bin");
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->size, 0u);
  EXPECT_EQ((*info)->cache_control, "no-cache");
  EXPECT_EQ((*info)->redirect_location, "/dir/x y.bin");
  EXPECT_EQ((*head_object(c, "dir/x y.bin"))->cache_control, "public, max-age=31536000, immutable");
  EXPECT_FALSE(head_object(c, "missing")->has_value());

  // Enough keys for several pages, sent many at a time.
  constexpr std::size_t kMany = 25;
  // run asks the first lambda for the request at each index. It hands each outcome to the second
  // lambda, which turns a transport failure or a non-ok status into an S3Error, so any failed put
  // shows up in the ASSERT below.
  auto sent = c.run(
      kMany,
      [](std::size_t i) -> std::expected<std::optional<S3Request>, S3Error> {
        return put_request(object("many/" + std::to_string(i), std::to_string(i)));
      },
      [](std::size_t, S3Client::Outcome&& r) -> std::expected<void, S3Error> {
        if (!r) return std::unexpected(r.error());
        if (!r->ok()) return std::unexpected(S3Error{"put failed", r->status, {}});
        return {};
      });
  ASSERT_TRUE(sent) << sent.error().message;
  // Listing 25 keys with 7 as the third argument means the result spans several pages.
  auto listed = list_objects(c, "many/", 7);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), kMany);
  // An empty prefix lists the whole bucket: the 25 keys plus the two "dir/" objects.
  EXPECT_EQ(list_objects(c, "")->size(), kMany + 2);

  std::vector<std::string> doomed;
  for (const auto& k : *listed) doomed.push_back(k.key);
  // A key that never existed must not make the batch delete fail.
  doomed.push_back("never-there");
  ASSERT_TRUE(delete_objects(c, doomed));
  EXPECT_EQ(list_objects(c, "many/")->size(), 0u);
  EXPECT_EQ(list_objects(c, "")->size(), 2u);
}

// The first half uses a bucket that was never created: bucket_exists answers false instead of
// failing. The put fails with code NoSuchBucket and a message that names the bucket.
TEST(S3Gateway, MissingBucketAndWrongCredentialsAreClearErrors) {
  auto c = client_for(fresh_bucket());
  auto exists = bucket_exists(c);
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_FALSE(*exists);
  auto put = put_object(c, object("k", "x"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, "NoSuchBucket");
  EXPECT_NE(put.error().message.find(c.bucket()), std::string::npos) << put.error().message;

  auto real = new_bucket();
  auto settings = g_gateway->settings();
  // A well-formed but wrong secret, so the failures below come from the gateway's signature check.
  settings.secret_access_key = "wrong-secret-wrong-secret-wrong-secret00";
  auto wrong = client_for(real.bucket(), settings);
  auto e = bucket_exists(wrong);
  ASSERT_FALSE(e);
  // Only the status is checked here; the code is checked on the get that follows.
  EXPECT_EQ(e.error().status, 403);
  auto g = get_object(wrong, "k", 10);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().code, "SignatureDoesNotMatch") << g.error().message;
  // Neither message may contain the wrong secret or the real one.
  for (const auto* msg : {&e.error().message, &g.error().message}) {
    EXPECT_EQ(msg->find(settings.secret_access_key), std::string::npos) << *msg;
    EXPECT_EQ(msg->find(g_gateway->settings().secret_access_key), std::string::npos) << *msg;
  }
}

TEST(S3Gateway, NoAnswerIsRetriedThenAClearError) {
  auto settings = g_gateway->settings();
  // The connection is refused on every attempt, so all 3 tries are spent. The error names the
  // count, and stats() counts each attempt as a request.
  settings.endpoint = "http://127.0.0.1:1";  // nothing listens there
  auto c = S3Client::create(settings, "bucket", options(2, 3));
  ASSERT_TRUE(c);
  auto r = get_object(*c, "k", 10);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("after 3 tries"), std::string::npos) << r.error().message;
  EXPECT_EQ(c->stats().requests, 3u);
}

// A libcurl header callback that appends each raw header line to the string given as
// CURLOPT_HEADERDATA. Returning size * n tells curl that every byte was taken; any other value
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Enables website hosting and public read, then stores an empty object with a redirect location. A
// Host header of bucket plus website suffix makes the gateway answer as the website endpoint. curl
// does not follow redirects unless asked, so the 301 and its Location header are seen directly.
TEST(S3Gateway, WebsiteEndpointRedirectsAKeyWithARedirectLocation) {
  auto c = new_bucket();
  ASSERT_TRUE(put_bucket_website(c, "index.html"));
  ASSERT_TRUE(put_public_read_policy(c));
  ASSERT_TRUE(put_object(c, object("shards/x/0x01.bin", "", "", "/shards/ab/ab.bin")));

  CURL* e = curl_easy_init();
  std::string headers;
  const std::string host = "Host: " + c.bucket() + "." + g_gateway->website_suffix();
  curl_slist* h = curl_slist_append(nullptr, host.c_str());
  const std::string url = g_gateway->settings().endpoint + "/shards/x/0x01.bin";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &headers);
  // Discards the body, which curl would otherwise write to stdout. The unary + turns the
  // captureless lambda into the plain function pointer that curl's variadic setopt needs.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  EXPECT_EQ(status, 301) << headers;
  EXPECT_NE(headers.find("Location: /shards/ab/ab.bin\r\n"), std::string::npos) << headers;
}

}  // namespace
}  // namespace tarnwick::s3
