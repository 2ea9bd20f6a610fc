// The transfer engine against Debian's nginx serving a folder of plain files: bodies whole,
// connections reused, failures tried again, and errors that name the URL and the status.

#include "tarnwick/http/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tarnwick/http/http_source.hpp"
#include "tarnwick/http/testing/nginx_server.hpp"

namespace tarnwick::http {
namespace {

namespace fs = std::filesystem;
using testing::NginxOptions;
using testing::NginxServer;

// A folder of `count` files "f/N.bin", each a different length, removed at the end.
class Served {
 public:
  explicit Served(int count) {
    fs::create_directories(TARNWICK_TEST_TMP_DIR);
    std::string tmpl = (fs::path(TARNWICK_TEST_TMP_DIR) / "served-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = tmpl;
    fs::create_directories(root_ / "f");
    for (int i = 0; i < count; ++i) {
      std::ofstream(root_ / "f" / (std::to_string(i) + ".bin"), std::ios::binary) << content(i);
    }
  }
  ~Served() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string content(int i) { return std::string(static_cast<std::size_t>(i * 37 % 5000), 'a' + i % 26); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

struct Outcome {
  std::vector<std::string> bodies;
  std::vector<std::string> errors;  // display() of each failure, "" for a success
  std::vector<HttpError> failures;
};

Outcome fetch_all(HttpClient& client, const std::string& base, int count) {
  Outcome o;
  o.bodies.resize(count);
  o.errors.resize(count);
  client.run(
      count, [&](std::size_t i) { return HttpRequest{.url = base + "f/" + std::to_string(i) + ".bin"}; },
      [&](std::size_t i, const HttpResult& r) {
        if (r) {
          o.bodies[i] = text(r->body);
        } else {
          o.errors[i] = r.error().display();
          o.failures.push_back(r.error());
        }
      });
  return o;
}

TEST(HttpClient, ManyTransfersOverFewKeptAliveConnections) {
  Served served(300);
  auto server = NginxServer::start(served.root());
  ASSERT_TRUE(server) << server.error();
  auto client = HttpClient::create({.connections = 4});
  ASSERT_TRUE(client) << client.error();

  auto o = fetch_all(**client, server->url(), 300);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(o.errors[i], "") << i;
    ASSERT_EQ(o.bodies[i], Served::content(i)) << i;
  }
  // A second batch on the same client reuses the connections of the first.
  o = fetch_all(**client, server->url(), 50);
  ASSERT_TRUE(o.failures.empty());

  const auto log = server->access_log(350);
  ASSERT_EQ(log.size(), 350u);
  std::set<std::uint64_t> connections;
  for (const auto& l : log) connections.insert(l.connection);
  EXPECT_LE(connections.size(), 4u);
}

TEST(HttpClient, SlowAnswersAreAwaitedSideBySide) {
  // Each answer is throttled to take most of a second, so a client that waits for one before it
  // asks for the next uses one connection, and one that runs them side by side uses several,
  // however fast or slow the client itself runs.
  Served served(4);
  auto server = NginxServer::start(served.root(), NginxOptions{.site_extra = R"(
    location /f/ { limit_rate 16k; }
  )"});
  ASSERT_TRUE(server) << server.error();
  const std::string body(24000, 's');
  for (int i = 0; i < 4; ++i) std::ofstream(served.root() / "f" / (std::to_string(i) + ".bin"), std::ios::binary) << body;
  auto client = HttpClient::create({.connections = 4});
  ASSERT_TRUE(client) << client.error();

  Outcome o;
  o.errors.resize(4);
  (*client)->run(
      4, [&](std::size_t i) { return HttpRequest{.url = server->url() + "f/" + std::to_string(i) + ".bin"}; },
      [&](std::size_t i, const HttpResult& r) {
        if (!r) o.errors[i] = r.error().display();
        else if (text(r->body) != body) o.errors[i] = "wrong body";
      });
  for (int i = 0; i < 4; ++i) ASSERT_EQ(o.errors[i], "") << i;

  const auto log = server->access_log(4);
  ASSERT_EQ(log.size(), 4u);
  std::set<std::uint64_t> connections;
  for (const auto& l : log) connections.insert(l.connection);
  EXPECT_LE(connections.size(), 4u);
  EXPECT_GE(connections.size(), 2u) << "transfers should run side by side";
}

TEST(HttpClient, SurvivesA503AndADroppedConnectionNowAndThen) {
  Served served(200);
  // Every connection's 3rd request gets a 503 and its 7th is dropped without an answer.
  auto server = NginxServer::start(served.root(), NginxOptions{.site_extra = R"(
    if ($connection_requests = 3) { return 503; }
    if ($connection_requests = 7) { return 444; }
  )"});
  ASSERT_TRUE(server) << server.error();
  auto client = HttpClient::create({.connections = 4, .backoff = std::chrono::milliseconds(5)});
  ASSERT_TRUE(client);

  auto o = fetch_all(**client, server->url(), 200);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(o.errors[i], "") << i;
    ASSERT_EQ(o.bodies[i], Served::content(i)) << i;
  }
  int failed503 = 0, dropped = 0;
  for (const auto& l : server->access_log(200)) {
    failed503 += l.status == 503;
    dropped += l.status == 444;
  }
  EXPECT_GT(failed503, 0);
  EXPECT_GT(dropped, 0);
}

TEST(HttpClient, AServerThatKeepsFailingEndsWithAClearErrorAndNoFurtherRequests) {
  Served served(40);
  auto server = NginxServer::start(served.root(), NginxOptions{.site_extra = "return 503;"});
  ASSERT_TRUE(server) << server.error();
  auto client = HttpClient::create({.connections = 2, .tries = 3, .backoff = std::chrono::milliseconds(5)});
  ASSERT_TRUE(client);

  auto o = fetch_all(**client, server->url(), 40);
  ASSERT_EQ(o.failures.size(), 40u);
  // The first request to give up says which URL, which status and how often it was tried;
  // the ones after it were not sent at all.
  const HttpError& first = o.failures.front();
  EXPECT_EQ(first.kind, HttpErrorKind::status);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.tries, 3);
  EXPECT_EQ(first.display(),
            "GET " + first.url + ": HTTP 503 Service Temporarily Unavailable (3 tries)");
  EXPECT_TRUE(first.url.starts_with(server->url() + "f/"));
  // Besides the first, only the request still in flight on the other connection was tried.
  std::size_t skipped = 0;
  for (const auto& f : o.failures) {
    if (f.kind != HttpErrorKind::skipped) continue;
    ++skipped;
    EXPECT_NE(f.message.find(first.display()), std::string::npos) << f.message;
  }
  EXPECT_GE(skipped, 40u - 2u);
  EXPECT_LE(server->access_log(6).size(), 2u * 3u + 2u);  // 2 connections, 3 tries each

  // Nobody listening: the transport's own message, after every try.
  const std::string url = server->url() + "f/1.bin";
  server->stop();
  auto fresh = HttpClient::create({.tries = 2, .backoff = std::chrono::milliseconds(5)});
  auto refused = (*fresh)->fetch({.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(refused.error().tries, 2);
  EXPECT_TRUE(refused.error().display().starts_with("GET " + url + ": Couldn't connect to server"))
      << refused.error().display();
}

TEST(HttpClient, NotFoundIsNotRetriedAndLongBodiesAreRefused) {
  Served served(10);
  auto server = NginxServer::start(served.root());
  ASSERT_TRUE(server) << server.error();
  auto client = HttpClient::create({.tries = 4, .backoff = std::chrono::milliseconds(5)});
  ASSERT_TRUE(client);

  auto missing = (*client)->fetch({.url = server->url() + "f/nope.bin"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "GET " + server->url() + "f/nope.bin: HTTP 404 Not Found");
  EXPECT_EQ(server->access_log().size(), 1u);

  // f/9.bin holds 333 bytes.
  auto exact = (*client)->fetch({.url = server->url() + "f/9.bin", .max_size = 333});
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->body.size(), 333u);
  auto over = (*client)->fetch({.url = server->url() + "f/9.bin", .max_size = 332});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::too_large);

  auto head = (*client)->fetch({.url = server->url() + "f/9.bin", .head = true});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_length, 333);
  EXPECT_TRUE(head->body.empty());
}

TEST(HttpSource, MapsAnswersOntoTheTreeSource) {
  Served served(5);
  auto server = NginxServer::start(served.root());
  ASSERT_TRUE(server) << server.error();
  auto source = HttpSource::open(server->url().substr(0, server->url().size() - 1),  // no final '/'
                                 {.tries = 2, .backoff = std::chrono::milliseconds(5)});
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ((*source)->describe(), server->url());

  auto st = (*source)->stat("f/4.bin");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, tree::EntryKind::file);
  EXPECT_EQ(st->size, Served::content(4).size());
  auto gone = (*source)->stat("f/40.bin");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, tree::EntryKind::missing);

  auto missing = (*source)->read({.path = "f/40.bin"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, tree::SourceErrorKind::not_found);
  EXPECT_EQ(missing.error().path, "f/40.bin");
  EXPECT_NE(missing.error().message.find(server->url() + "f/40.bin"), std::string::npos);

  // A batch: good, missing and invalid paths side by side; the invalid one is never sent.
  const std::vector<std::string> paths{"f/1.bin", "f/99.bin", "../f/1.bin", "f/3.bin"};
  std::vector<std::string> got(paths.size());
  (*source)->read_many(
      paths.size(), [&](std::size_t i) { return tree::ReadRequest{.path = paths[i]}; },
      [&](std::size_t i, tree::SourceResult<std::span<const std::uint8_t>> r) {
        got[i] = r ? text(*r) : "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().path;
      });
  EXPECT_EQ(got[0], Served::content(1));
  EXPECT_EQ(got[1], "error " + std::to_string(static_cast<int>(tree::SourceErrorKind::not_found)) + " f/99.bin");
  EXPECT_EQ(got[2], "error " + std::to_string(static_cast<int>(tree::SourceErrorKind::invalid_path)) + " ../f/1.bin");
  EXPECT_EQ(got[3], Served::content(3));
  for (const auto& l : server->access_log(6)) EXPECT_EQ(l.uri.find(".."), std::string::npos);

  EXPECT_FALSE(HttpSource::open("ftp://example.com/tree"));
  EXPECT_FALSE(HttpSource::open("/srv/tree"));
}

TEST(HttpClient, EncodesPathsForUrls) {
  EXPECT_EQ(url_encode_path("shards/eor-portal/0x0600127D.bin"), "shards/eor-portal/0x0600127D.bin");
  EXPECT_EQ(url_encode_path("manifest/a b%c?d#e.bin"), "manifest/a%20b%25c%3Fd%23e.bin");
  EXPECT_EQ(url_encode_path("shards/\xC3\xA9t\xC3\xA9"), "shards/%C3%A9t%C3%A9");
}

}  // namespace
}  // namespace tarnwick::http
