/*
 * Publishes baked trees to a local S3 gateway with the tree tool, then checks the bucket against
 * the tree. The checks cover object bytes and cache headers, zero-byte redirects for links, and
 * that verify, ls and cat work on the bucket as on the folder. Further tests cover republishing
 * only what changed, prune, a tampered object, wrong credentials, a killed publish and a large
 * world. Each test bakes into its own temporary folder, made in SetUp and removed in TearDown, and
 * publishes to a bucket from fresh_bucket. Request counts come from the gateway's log through
 * gateway_requests.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "s3_world.hpp"

namespace kestrand::testing_support {
namespace {

namespace s3 = tarnwick::s3;

// The Cache-Control every object under shards/ must carry. Every other object gets "no-cache".
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "kestrand-publish-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload, so cleanup never throws from TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Non-empty lines as a set, so order and duplicates drop out of comparisons.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

// Every file of the tree is an object with the same bytes and the right cache header, and
// every link a zero-byte object redirecting to its shard. `exact`: and nothing else is there.
void expect_bucket_equals_tree(s3::S3Client& c, const std::string& prefix, const fs::path& tree,
                               bool exact = true) {
  const auto files = tree_files(tree);
  for (const auto& rel : files.files) {
    auto info = s3::head_object(c, prefix + rel);
    // Both levels must hold a value: the request succeeded and the object exists.
    ASSERT_TRUE(info && info->has_value()) << rel;
    EXPECT_EQ((*info)->cache_control, rel.starts_with("shards/") ? kImmutable : "no-cache") << rel;
    // Reads at most 1 << 30 bytes of the object.
    auto got = s3::get_object(c, prefix + rel, std::size_t{1} << 30);
    ASSERT_TRUE(got && got->has_value()) << rel;
    EXPECT_TRUE(**got == file_bytes(tree / rel)) << rel;
  }
  EXPECT_EQ((*s3::head_object(c, prefix + "manifest.json"))->content_type, "application/json");
  for (const auto& rel : files.links) {
    auto info = s3::head_object(c, prefix + rel);
    ASSERT_TRUE(info && info->has_value()) << rel;
    EXPECT_EQ((*info)->size, 0u) << rel;
    EXPECT_EQ((*info)->cache_control, "no-cache") << rel;
    const auto target = fs::read_symlink(tree / rel).string();  // "../ab/ab….bin"
    // Under prefix "game/live/", a link with text "../ab/ab….bin" must redirect to
    // "/game/live/shards/ab/ab….bin".
    EXPECT_EQ((*info)->redirect_location, "/" + prefix + "shards/" + target.substr(3)) << rel;
  }
  if (!exact) return;
  auto listed = s3::list_objects(c, prefix);
  ASSERT_TRUE(listed);
  // With exact, the bucket's object count must equal the tree's files plus links, so nothing extra
  // is there.
  EXPECT_EQ(listed->size(), files.files.size() + files.links.size());
}

TEST_F(Publish, TinyWorldLandsWholeAndVerifiesAndRedirectsThroughTheWebsiteEndpoint) {
  const auto tree = bake(dir_, "tiny", "tiny", 1);
  const auto bucket = fresh_bucket("tiny");
  const auto url = "s3://" + bucket + "/game/live";

  // Without --create-bucket, a missing bucket is an error that names the flag.
  auto missing = tree_cmd(dir_, {"publish", tree.string(), url});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("bucket \"" + bucket + "\" does not exist (--create-bucket makes it)"), std::string::npos)
      << missing.err;

  auto first = tree_cmd(dir_, {"publish", tree.string(), url, "--create-bucket"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("everything was new"), std::string::npos) << first.out;

  auto c = client(bucket);
  expect_bucket_equals_tree(c, "game/live/", tree);

  auto verify = tree_cmd(dir_, {"verify", url});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("verify: clean"), std::string::npos) << verify.out;

  // ls and cat read the bucket as they read a folder.
  auto ls = tree_cmd(dir_, {"ls", url});
  auto ls_local = tree_cmd(dir_, {"ls", tree.string()});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, ls_local.out);
  auto cat = tree_cmd(dir_, {"cat", url, "eor/portal", "0x0E000002"});
  auto cat_local = tree_cmd(dir_, {"cat", tree.string(), "eor/portal", "0x0E000002"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, cat_local.out);

  // A convention URL through the static-website endpoint redirects to the shard.
  ASSERT_TRUE(s3::put_bucket_website(c, "index.html"));
  ASSERT_TRUE(s3::put_public_read_policy(c));
  const std::string link = *tree_files(tree).links.begin();
  const std::string shard = "shards/" + fs::read_symlink(tree / link).string().substr(3);
  CURL* e = curl_easy_init();
  std::string headers, body;
  // The Host header of the form bucket.suffix selects the bucket on the gateway's website
  // endpoint.
  const std::string host = "Host: " + bucket + "." + g_gateway->website_suffix();
  curl_slist* h = curl_slist_append(nullptr, host.c_str());
  // Clears both buffers, fetches endpoint + path with that Host header and returns the HTTP
  // status. Redirects are not followed, so the 301 itself is seen.
  auto get = [&](const std::string& path) {
    headers.clear();
    body.clear();
    const std::string u = g_gateway->settings().endpoint + path;
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    // The unary + turns the captureless lambda into the plain function pointer curl's callback
    // option needs.
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(e), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return status;
  };
  EXPECT_EQ(get("/game/live/" + link), 301) << headers;
  // The exact Location header, ending in CRLF, must point at the shard's key.
  EXPECT_NE(headers.find("Location: /game/live/" + shard + "\r\n"), std::string::npos) << headers;
  EXPECT_EQ(get("/game/live/" + shard), 200) << headers;
  EXPECT_EQ(body, tarnwick::s3::testing::slurp(tree / shard));
  // Freed only after the last request that uses the header list.
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
}

TEST_F(Publish, RepublishSendsOnlyWhatChangedAndPruneRemovesExactlyTheUnreferencedShards) {
  const auto old_tree = bake(dir_, "old", "tiny", 3);
  const auto new_tree = bake(dir_, "new", "tiny", 3, 12);
  const auto bucket = fresh_bucket("edit");
  const auto url = "s3://" + bucket;
  ASSERT_EQ(tree_cmd(dir_, {"publish", old_tree.string(), url, "--create-bucket"}).status, 0);

  // The paths that differ between the trees. These and only these must be sent.
  auto upload = tree_cmd(dir_, {"diff", old_tree.string(), new_tree.string(), "--upload-list"});
  ASSERT_EQ(upload.status, 0) << upload.err;
  const auto expected = lines_of(upload.out);
  ASSERT_GT(expected.size(), 3u);

  // The log position before this publish, so only its own requests are read.
  const std::size_t before = gateway_requests(bucket).size();
  auto again = tree_cmd(dir_, {"publish", new_tree.string(), url, "--jobs", "4"});
  ASSERT_EQ(again.status, 0) << again.err;
  // Reads: the bucket, its manifest and its three catalogs; then one PUT per path to upload.
  const auto requests = gateway_requests(bucket, before, 5 + expected.size());
  std::set<std::string> puts;
  std::size_t reads = 0;
  for (const auto& r : requests) {
    // A line reads "PUT /bucket/key". Skipping "PUT /" (5), the bucket and the slash leaves the
    // key.
    if (r.starts_with("PUT /" + bucket + "/")) puts.insert(r.substr(5 + bucket.size() + 1));
    else ++reads;
  }
  EXPECT_EQ(puts, expected);
  EXPECT_EQ(reads, 5u) << ::testing::PrintToString(requests);
  // manifest.json goes last, so it never names an object not yet uploaded.
  EXPECT_EQ(requests.back(), "PUT /" + bucket + "/manifest.json");
  auto checker = client(bucket);
  // Not exact: the old bake's shards stay until prune.
  expect_bucket_equals_tree(checker, "", new_tree, false);

  // Nothing changed: nothing is sent.
  const std::size_t before_same = gateway_requests(bucket).size();
  auto same = tree_cmd(dir_, {"publish", new_tree.string(), url});
  ASSERT_EQ(same.status, 0) << same.err;
  // Only PUTs are ruled out. Any number of reads may happen.
  for (const auto& r : gateway_requests(bucket, before_same, 5)) EXPECT_FALSE(r.starts_with("PUT")) << r;

  // Prune: the old bake's own shards go, unless the old bake is kept.
  std::set<std::string> stale;
  const auto new_files = tree_files(new_tree);
  for (const auto& s : tree_files(old_tree).shards)
    if (!new_files.shards.contains(s)) stale.insert(s);
  ASSERT_FALSE(stale.empty());

  // With the old tree kept, every shard it references stays, so none would go.
  auto kept = tree_cmd(dir_, {"prune", url, "--keep", old_tree.string(), "--dry-run"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("would remove 0 shards"), std::string::npos) << kept.out;

  auto dry = tree_cmd(dir_, {"prune", url, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  std::set<std::string> listed;
  for (const auto& l : lines_of(dry.out))
    if (l.starts_with("would remove \"")) listed.insert(l.substr(14, l.find('"', 14) - 14));
  EXPECT_EQ(listed, stale);

  auto pruned = tree_cmd(dir_, {"prune", url});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  auto c = client(bucket);
  std::set<std::string> left;
  const auto after = s3::list_objects(c, "shards/");
  ASSERT_TRUE(after);
  // Link objects also live under shards/, so they are set aside. What remains must be exactly the
  // new tree's shards.
  for (const auto& k : *after)
    if (!new_files.links.contains(k.key)) left.insert(k.key);
  EXPECT_EQ(left, new_files.shards);
  expect_bucket_equals_tree(c, "", new_tree);
  auto verify = tree_cmd(dir_, {"verify", url});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verify: clean\n"), std::string::npos) << verify.out;
}

TEST_F(Publish, VerifyNamesAnObjectChangedBehindItsBack) {
  const auto tree = bake(dir_, "t", "tiny", 5);
  const auto bucket = fresh_bucket("damage");
  ASSERT_EQ(tree_cmd(dir_, {"publish", tree.string(), "s3://" + bucket + "/p", "--create-bucket"}).status, 0);
  const std::string shard = *tree_files(tree).shards.begin();
  auto c = client(bucket);
  s3::PutObject o;
  o.key = "p/" + shard;
  o.body = file_bytes(tree / shard);
  // The same bytes plus one, so verify can only catch it by content, not by name.
  o.body.push_back('!');
  ASSERT_TRUE(s3::put_object(c, std::move(o)));
  auto verify = tree_cmd(dir_, {"verify", "s3://" + bucket + "/p"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("\"" + shard + "\""), std::string::npos) << verify.out;
}

TEST_F(Publish, WrongCredentialsAreAClearErrorWithoutTheSecret) {
  const auto tree = bake(dir_, "t", "tiny", 1);
  const std::string secret = "not-the-secret-0123456789abcdefghijklmno";
  // A wrong secret given through the environment. The error must name the variable but never echo
  // its value.
  auto r = tree_cmd(dir_, {"publish", tree.string(), "s3://" + fresh_bucket("creds"), "--create-bucket"},
                    {"AWS_SECRET_ACCESS_KEY=" + secret});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HTTP 403"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
}

TEST_F(Publish, AKilledPublishNeverExposesAnIncompleteManifestAndARerunCompletesIt) {
  const auto old_tree = bake(dir_, "old", "tiny", 7);
  const auto new_tree = bake(dir_, "new", "tiny", 8);  // another seed: almost every object new
  const auto bucket = fresh_bucket("killed");
  const auto url = "s3://" + bucket + "/live";
  ASSERT_EQ(tree_cmd(dir_, {"publish", old_tree.string(), url, "--create-bucket"}).status, 0);
  const auto old_manifest = file_bytes(old_tree / "manifest.json");
  auto c = client(bucket);
  const std::size_t before = s3::list_objects(c, "live/")->size();

  // The tree tool runs as a child process with --jobs 1, so this test can watch the bucket while
  // it runs.
  Child publish(dir_, bin("KESTRAND_TREE_BIN"), {"publish", new_tree.string(), url, "--jobs", "1"},
                child_environment());
  ASSERT_TRUE(publish.started());
  // Watch the bucket while it runs; kill the publish once a good part of the shards is in.
  int looks = 0;
  // Polls every 10 ms. The manifest must stay the old one on every look, and the loop ends once 60
  // or more new objects are in.
  for (;;) {
    auto m = s3::get_object(c, "live/manifest.json", 1 << 20);
    ASSERT_TRUE(m && m->has_value());
    EXPECT_TRUE(**m == old_manifest) << "the manifest changed before the publish was done";
    ++looks;
    if (s3::list_objects(c, "live/")->size() >= before + 60) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  publish.kill();
  const auto killed = publish.wait();
  // A status of -1 means the child ended by the kill, not on its own.
  ASSERT_EQ(killed.status, -1) << "the publish ended before it could be killed: " << killed.out;
  // At least one look happened while the publish was still sending, not only the one that broke
  // the loop.
  EXPECT_GT(looks, 1);

  // With the old manifest still live, the quick verify passes against the old tree.
  auto mid = tree_cmd(dir_, {"verify", url, "--quick"});
  EXPECT_EQ(mid.status, 0) << "after the kill the bucket must still serve the old tree whole: " << mid.out;
  EXPECT_TRUE(**s3::get_object(c, "live/manifest.json", 1 << 20) == old_manifest);

  // A plain rerun must finish the job and swap in the new manifest.
  auto rerun = tree_cmd(dir_, {"publish", new_tree.string(), url});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  auto verify = tree_cmd(dir_, {"verify", url});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_TRUE(**s3::get_object(c, "live/manifest.json", 1 << 20) == file_bytes(new_tree / "manifest.json"));
}

TEST_F(Publish, DemoWorldPublishesAndVerifies) {
  const auto tree = bake(dir_, "demo", "demo", 1);
  const auto bucket = fresh_bucket("demo");
  // The demo world with 16 parallel jobs.
  auto r = tree_cmd(dir_, {"publish", tree.string(), "s3://" + bucket + "/demo", "--create-bucket", "--jobs", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto verify = tree_cmd(dir_, {"verify", "s3://" + bucket + "/demo"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verify: clean\n"), std::string::npos) << verify.out;
  auto c = client(bucket);
  const auto files = tree_files(tree);
  // Exactly one object per file and link under the prefix.
  EXPECT_EQ(s3::list_objects(c, "demo/")->size(), files.files.size() + files.links.size());
  for (const auto& rel : files.files) {
    if (rel.starts_with("shards/")) continue;  // verify hashed every shard
    EXPECT_TRUE(**s3::get_object(c, "demo/" + rel, std::size_t{1} << 30) == file_bytes(tree / rel)) << rel;
  }
}

}  // namespace
}  // namespace kestrand::testing_support
