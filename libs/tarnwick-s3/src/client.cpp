/*
 * Implements S3Client over a libcurl multi handle. run hands each request to start, which sets up
 * a pooled easy handle with SigV4 signing, body and headers. The loop drives curl_multi_perform,
 * and each finished transfer goes to finish. finish either queues the transfer for a backoff retry
 * or passes the final outcome to the caller's done callback. The Impl state is shared by every
 * batch: the idle handle pool, the stats, the shared DNS cache, and the running flag that refuses
 * a batch started from inside a callback. send is a one-request batch.
 */
#include "tarnwick/s3/client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tarnwick/http/retry.hpp"
#include "xml.hpp"

namespace tarnwick::s3 {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init runs once per process, before create makes any handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character gives one %XX per byte. A space becomes
// "%20", and "/" becomes "%2F" unless keep_slash is set.
std::string encode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// len is set by EVP_Digest (32 for SHA-256), giving 64 lower-case hex characters, high nibble
// first.
std::string sha256_hex_of(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}


// Only 5xx and 429 are retried; every other status, 4xx included, is a final answer for the caller
// to judge.
bool retryable_status(long status) { return status >= 500 || status == 429; }

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

std::string uri_encode_path(std::string_view key) { return encode(key, true); }

// The pairs are taken by value, so sorting leaves the caller's copy alone. std::sort on pairs
// orders by name, then value, comparing the unencoded bytes. Example: {{"prefix","a
// b"},{"list-type","2"}} gives "list-type=2&prefix=a%20b".
std::string query_string(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += encode(name, false);
    out.push_back('=');
    out += encode(value, false);
  }
  return out;
}

// A linear scan returning the first match with an exact comparison. on_header stores names in
// lower case, so callers must ask in lower case too.
std::string_view S3Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

// Example: a 404 for key "a/b" gives: GET "a/b" in bucket "x": HTTP 404 NoSuchKey: followed by
// S3's message. When the body has no parsable code, the message ends at the status.
S3Error error_from_response(Method method, std::string_view bucket, std::string_view key,
                            const S3Response& response) {
  S3Error e;
  e.status = response.status;
  const auto parsed = parse_error_document(response.body);
  e.code = parsed.code;
  const std::string what = key.empty() ? fmt::format("bucket {:?}", bucket)
                                       : fmt::format("{:?} in bucket {:?}", key, bucket);
  std::string detail = parsed.code.empty() ? std::string() : " " + parsed.code;
  if (!parsed.message.empty()) detail += ": " + parsed.message;
  e.message = fmt::format("{} {}: HTTP {}{}", method_name(method), what, response.status, detail);
  return e;
}

// One transfer: the request, what came back so far, and its attempts.
struct Transfer {
  // The batch index handed to make and done.
  std::size_t index = 0;
  S3Request request;
  S3Response response;
  std::string url;
  // Owned by the transfer and freed in release.
  curl_slist* headers = nullptr;
  // Borrowed from the idle pool while the attempt runs; null while waiting for a retry.
  CURL* easy = nullptr;
  int attempt = 0;
  // Earliest time a queued retry may start again.
  Clock::time_point not_before{};
  // Set by on_body when the answer outgrew its limit, so finish can report it instead of a plain
  // curl error.
  bool too_long = false;
};

struct S3Client::Impl {
  S3Settings settings;
  std::string bucket;
  ClientOptions options;
  TransferStats stats;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // Easy handles returned by release, reused by take_easy instead of creating new ones.
  std::vector<CURL*> idle;
  // The CURLOPT_AWS_SIGV4 provider string "aws:amz:REGION:s3", built once in create.
  std::string sigv4;
  std::mt19937 rng{std::random_device{}()};

  // Only pooled handles are cleaned here; run_batch releases every active transfer before it
  // returns.
  ~Impl() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Path style gives "ENDPOINT/BUCKET[/KEY]". Virtual-hosted style always appends "/", so an empty
  // key addresses the bucket root. The query is appended as given, so it must already be canonical
  // for signing.
  std::string url_of(std::string_view key, std::string_view query) const {
    std::string url;
    if (settings.path_style()) {
      url = fmt::format("{}/{}", settings.endpoint, bucket);
      if (!key.empty()) url += "/" + uri_encode_path(key);
    } else {
      url = fmt::format("https://{}.s3.{}.amazonaws.com/{}", bucket, settings.region, uri_encode_path(key));
    }
    if (!query.empty()) url += "?" + std::string(query);
    return url;
  }

  // Returning anything other than len makes libcurl abort with a write error, which finish then
  // sees with too_long set. For a status of 300 or more the limit is at least 65536 bytes, so an
  // error document can still be parsed. For example, with max_body 1000, a 404 answer may be up to
  // 65536 bytes.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    // An error answer is read whole (within reason) so that its code can be reported.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const std::size_t limit = status >= 300 ? std::max<std::size_t>(t->request.max_body, 64 << 10) : t->request.max_body;
    if (t->response.body.size() + len > limit) {
      t->too_long = true;
      return 0;
    }
    t->response.body.insert(t->response.body.end(), data, data + len);
    return len;
  }

  // An "HTTP/" status line clears the collected headers, so only the final answer's headers
  // remain. Lines without a colon, such as the blank terminator, are skipped. Names are
  // lower-cased, and values are trimmed of leading spaces and tabs and trailing CR, LF and spaces.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();  // a new answer (after 100 Continue, say)
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    t->response.headers.emplace_back(std::move(name), std::string(value));
    return len;
  }

  // Resetting clears every option the previous attempt set. A null return is reported by start.
  CURL* take_easy() {
    if (!idle.empty()) {
      CURL* e = idle.back();
      idle.pop_back();
      curl_easy_reset(e);
      return e;
    }
    return curl_easy_init();
  }

  // Must run before the Transfer is destroyed, since the handle's private, write and header data
  // point at it. Nulling the fields makes a second call harmless.
  void release(Transfer& t) {
    if (t.headers != nullptr) curl_slist_free_all(t.headers);
    t.headers = nullptr;
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
      idle.push_back(t.easy);
      t.easy = nullptr;
    }
  }

  // The response and too_long are cleared on every attempt, so a retry starts from nothing. The
  // Transfer lives behind a unique_ptr, so moving it between containers never moves the object
  // libcurl points at.
  std::expected<void, S3Error> start(Transfer& t) {
    const S3Request& r = t.request;
    t.response = {};
    t.too_long = false;
    t.url = url_of(r.key, r.query);
    CURL* e = take_easy();
    if (e == nullptr) return std::unexpected(S3Error{"curl_easy_init failed", 0, {}});
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // Together with the next line: less than one byte a second for stall_timeout seconds aborts
    // the attempt.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // libcurl signs the request, using the username as the key id and the password as the secret.
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, settings.access_key_id.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, settings.secret_access_key.c_str());

    // CURLOPT_POST makes libcurl send POSTFIELDS as the body, and CUSTOMREQUEST "PUT" only changes
    // the verb. libcurl does not copy POSTFIELDS, which points into t.request.body; that body
    // stays alive for the whole attempt.
    const bool has_body = r.method == Method::Put || r.method == Method::Post;
    switch (r.method) {
      case Method::Get: break;
      case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
      case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
      case Method::Put: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT"); break;
      case Method::Post: break;
    }
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
    }

    curl_slist* h = nullptr;
    // A supplied body_sha256 is used as given; otherwise the body is hashed again on every
    // attempt.
    const std::string payload = r.body_sha256.empty() ? sha256_hex_of(r.body) : r.body_sha256;
    h = curl_slist_append(h, ("x-amz-content-sha256: " + payload).c_str());
    if (!settings.session_token.empty()) {
      h = curl_slist_append(h, ("x-amz-security-token: " + settings.session_token).c_str());
    }
    bool has_type = false;
    for (const auto& [name, value] : r.headers) {
      // Only this exact spelling suppresses the default type added below.
      if (name == "Content-Type") has_type = true;
      h = curl_slist_append(h, fmt::format("{}: {}", name, value).c_str());
    }
    // libcurl would otherwise announce a form. (An empty "Expect:" to turn off
    // "100-continue" would be signed by libcurl's SigV4 yet not sent, so it is left alone.)
    if (has_body && !has_type) h = curl_slist_append(h, "Content-Type: application/octet-stream");
    t.headers = h;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);

    // Counted before the handle is added, so a failed add still counts as an attempt and a
    // request.
    ++t.attempt;
    ++stats.requests;
    if (t.attempt > 1) ++stats.retries;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      release(t);
      return std::unexpected(S3Error{"curl_multi_add_handle failed", 0, {}});
    }
    return {};
  }

  // base = first_backoff × 2^(attempt−1), with the exponent capped at 6, plus 0 to base/2+1 ms of
  // jitter. With 100 ms: attempt 1 waits 100–151 ms, attempt 3 waits 400–601 ms, and attempt 7 or
  // later waits 6400–9601 ms.
  Clock::duration backoff(int attempt) {
    const auto base = options.first_backoff * (1 << std::min(attempt - 1, 6));
    std::uniform_int_distribution<long> jitter(0, base.count() / 2 + 1);
    return base + std::chrono::milliseconds(jitter(rng));
  }

  // What to do with a finished attempt: nullopt to retry, else the final outcome.
  std::optional<std::expected<S3Response, S3Error>> finish(Transfer& t, CURLcode rc) {
    // The stats grow with every attempt, failed ones included. With tries = 5, attempts 1 to 4 may
    // be retried and attempt 5 is final. An oversized answer is never retried. Which curl errors
    // are retryable is left to http::retryable_transfer_error.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t up = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    stats.bytes_sent += static_cast<std::uint64_t>(up);
    stats.bytes_received += t.response.body.size();
    t.response.status = status;
    const bool last = t.attempt >= options.tries;
    const std::string what = t.request.key.empty() ? fmt::format("bucket {:?}", bucket)
                                                   : fmt::format("{:?} in bucket {:?}", t.request.key, bucket);
    if (rc != CURLE_OK) {
      if (t.too_long) {
        return std::unexpected(S3Error{fmt::format("{} {}: the answer is longer than the {} bytes expected",
                                                   method_name(t.request.method), what, t.request.max_body),
                                       status, {}, true});
      }
      if (http::retryable_transfer_error(rc) && !last) return std::nullopt;
      return std::unexpected(S3Error{fmt::format("{} {} ({}): {} after {} tries", method_name(t.request.method),
                                                 what, redacted_url(t.url), curl_easy_strerror(rc), t.attempt),
                                     0, {}});
    }
    if (retryable_status(status)) {
      if (!last) return std::nullopt;
      auto err = error_from_response(t.request.method, bucket, t.request.key, t.response);
      err.message += fmt::format(" after {} tries", t.attempt);
      return std::unexpected(std::move(err));
    }
    return std::move(t.response);
  }

  // The URL without its query, which may carry a continuation token but never a secret.
  static std::string redacted_url(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

  // Set for the length of a batch, so a send or run from inside make or done is refused.
  bool running = false;

  std::expected<void, S3Error> run(std::size_t count, const MakeRequest& make, const OnResponse& done) {
    // Callbacks run inside the multi loop; a request from one of them would corrupt it.
    if (running) return std::unexpected(S3Error{"S3 request made from inside a batch callback", 0, {}, false});
    running = true;
    auto r = run_batch(count, make, done);
    running = false;
    return r;
  }

  // waiting holds retries until their not_before time, active holds transfers in flight, and next
  // is the next index to hand to make. jobs is at least 1.
  std::expected<void, S3Error> run_batch(std::size_t count, const MakeRequest& make, const OnResponse& done) {
    std::deque<std::unique_ptr<Transfer>> waiting;  // retries waiting for their backoff
    std::vector<std::unique_ptr<Transfer>> active;
    std::size_t next = 0;
    const std::size_t jobs = static_cast<std::size_t>(std::max(1, options.jobs));

    // Only active transfers hold easy handles; waiting ones were released when they finished.
    auto abandon = [&](S3Error err) -> std::expected<void, S3Error> {
      for (auto& t : active) release(*t);
      return std::unexpected(std::move(err));
    };

    // The loop ends once every index has been made and nothing is in flight or waiting.
    while (next < count || !active.empty() || !waiting.empty()) {
      const auto now = Clock::now();
      // Fill free slots: due retries first, then new requests.
      while (active.size() < jobs) {
        std::unique_ptr<Transfer> t;
        // The first due retry in queue order wins over a new request.
        auto due = std::find_if(waiting.begin(), waiting.end(), [&](auto& w) { return w->not_before <= now; });
        if (due != waiting.end()) {
          t = std::move(*due);
          waiting.erase(due);
        } else if (next < count) {
          const std::size_t index = next++;
          auto req = make(index);
          if (!req) return abandon(std::move(req).error());
          // A nullopt from make skips that index without calling done, and the slot is offered to
          // the next index.
          if (!*req) continue;
          t = std::make_unique<Transfer>();
          t->index = index;
          t->request = std::move(**req);
        } else {
          break;
        }
        if (auto s = start(*t); !s) return abandon(std::move(s).error());
        active.push_back(std::move(t));
      }

      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return abandon(S3Error{"curl_multi_perform failed", 0, {}});
      int left = 0;
      // CURLINFO_PRIVATE returns the Transfer set in start. Only active transfers have handles in
      // the multi handle, so the search finds it.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode rc = msg->data.result;
        auto it = std::find_if(active.begin(), active.end(), [&](auto& a) { return a.get() == raw; });
        std::unique_ptr<Transfer> t = std::move(*it);
        active.erase(it);
        // finish reads status and sizes from the easy handle, so it must run before release
        // returns that handle to the pool.
        auto outcome = finish(*t, rc);
        release(*t);
        if (!outcome) {
          t->not_before = Clock::now() + backoff(t->attempt);
          waiting.push_back(std::move(t));
          continue;
        }
        if (auto d = done(t->index, std::move(*outcome)); !d) return abandon(std::move(d).error());
      }
      // When nothing is in flight and no new index remains, the loop sleeps until the soonest
      // retry is due instead of spinning. Otherwise it loops back to fill slots.
      if (active.empty()) {
        if (!waiting.empty() && next >= count) {
          auto soonest = std::min_element(waiting.begin(), waiting.end(),
                                          [](auto& a, auto& b) { return a->not_before < b->not_before; });
          std::this_thread::sleep_until((*soonest)->not_before);
        }
        continue;
      }
      int timeout_ms = 100;
      // Polling is shorter while retries wait, so a due retry starts soon after its backoff.
      if (!waiting.empty()) timeout_ms = 10;
      curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
    }
    return {};
  }
};

// Defined here, where Impl is complete, as std::unique_ptr<Impl> needs for its destructor.
S3Client::S3Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;
S3Client::~S3Client() = default;

// global_init runs first. If either handle fails to initialise, the unique_ptr destroys the Impl,
// and ~Impl cleans up whichever handle was made. The share handle gives every easy handle one DNS
// cache. The multi handle is limited to jobs connections per host and jobs cached connections.
std::expected<S3Client, std::string> S3Client::create(S3Settings settings, std::string bucket,
                                                      ClientOptions options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->bucket = std::move(bucket);
  impl->options = options;
  impl->sigv4 = fmt::format("aws:amz:{}:s3", impl->settings.region);
  impl->multi = curl_multi_init();
  impl->share = curl_share_init();
  if (impl->multi == nullptr || impl->share == nullptr) return std::unexpected(std::string("curl init failed"));
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(1, options.jobs)));
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(1, options.jobs)));
  return S3Client(std::move(impl));
}

const std::string& S3Client::bucket() const { return impl_->bucket; }
const TransferStats& S3Client::stats() const { return impl_->stats; }
const ClientOptions& S3Client::options() const { return impl_->options; }
std::string S3Client::url_of(std::string_view key) const { return impl_->url_of(key, {}); }

// make never yields nullopt here, so a successful run has passed exactly one outcome to done, and
// out is set. A 4xx comes back as a response, not an error.
std::expected<S3Response, S3Error> S3Client::send(S3Request request) {
  std::optional<Outcome> out;
  auto r = impl_->run(
      1, [&](std::size_t) -> std::expected<std::optional<S3Request>, S3Error> { return std::move(request); },
      [&](std::size_t, Outcome&& outcome) -> std::expected<void, S3Error> {
        out = std::move(outcome);
        return {};
      });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*out);
}

// Goes through Impl::run, so the re-entry guard covers batches as well as send.
std::expected<void, S3Error> S3Client::run(std::size_t count, const MakeRequest& make, const OnResponse& done) {
  return impl_->run(count, make, done);
}

}  // namespace tarnwick::s3
