/*
 * Runs HTTP transfers through libcurl's multi interface using a fixed pool of slots; each slot
 * owns an easy handle that create sets up once and every transfer reuses. run pulls a request from
 * the caller only when a slot is free. finish then either reports the transfer through `done` or
 * pushes it onto a retry heap ordered by due time. Between rounds, run sleeps in curl_multi_poll
 * until a transfer makes progress or the next retry is due. The failed_ flag set in finish
 * outlives a run, so later runs and fetch calls skip every request until reset_failure. fetch is
 * run with a single request, its body copied out.
 */
#include "tarnwick/http/http_client.hpp"

#include "tarnwick/http/retry.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <queue>
#include <string_view>

namespace tarnwick::http {
namespace {

using Clock = std::chrono::steady_clock;

// 404 or 403 give up at the first failure; 500 through 599, 408 and 429 are tried again.
bool retryable_status(long status) { return status >= 500 || status == 408 || status == 429; }


// call_once makes libcurl's global setup run once per process, however many clients are created
// and from whichever thread.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpError::display() const {
  if (tries > 1) return fmt::format("{} {}: {} ({} tries)", method, url, message, tries);
  return fmt::format("{} {}: {}", method, url, message);
}

// Bytes are encoded one by one, so a multibyte character becomes several escapes: "a b/ü" gives
// "a%20b/%C3%BC".
std::string url_encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four; a space (0x20) gives "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// One transfer's handle and buffers; a slot is reused for transfer after transfer, so its
// buffers keep their capacity and its handle its settings.
struct Slot {
  // CURLOPT_PRIVATE points this handle back at its slot, which lets run find the slot for a
  // finished handle.
  CURL* easy = nullptr;
  std::size_t index = 0;
  HttpRequest request;
  // Tries made for the current request, counting the one in flight.
  int attempt = 0;
  std::vector<std::uint8_t> body;
  std::vector<std::string> headers;
  std::string status_line;
  // Set by on_header from each status line; on_body reads it to decide whether the body belongs to
  // the file.
  long status = 0;  // of the response being received
  bool too_large = false;
  // libcurl writes its detailed message here; finish adds it to the transport error.
  char error[CURL_ERROR_SIZE] = {};
};

struct Retry {
  Clock::time_point due;
  std::size_t index;
  HttpRequest request;
  int attempt;  // tries made so far
  // Used through std::greater, so the priority queue's top is the retry that is due first.
  bool operator>(const Retry& o) const { return due > o.due; }
};

struct HttpClient::Impl {
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;

  ~Impl() {
    // The easy handles are freed before the multi handle that may still hold them.
    for (auto& s : slots) {
      if (s->easy != nullptr) curl_easy_cleanup(s->easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // on_header has already parsed the status of the response now being received, so this callback
  // can tell a file body from an error page.
  static std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
    auto* slot = static_cast<Slot*>(user);
    // The body of an error answer (a 503 page) is no file: dropped, and never "too large".
    if (slot->status < 200 || slot->status > 299) return n;
    // With max_size 100, 90 bytes held and a 20-byte chunk, 110 > 100 marks the slot too large and
    // aborts the transfer.
    if (slot->body.size() + n > slot->request.max_size) {
      slot->too_large = true;
      return n == 0 ? 1 : 0;  // any count but n stops the transfer
    }
    slot->body.insert(slot->body.end(), data, data + n);
    return n;
  }

  // libcurl hands over one header line at a time, its CR LF included.
  static std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
    auto* slot = static_cast<Slot*>(user);
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new response (after a redirect or a 100 Continue)
      slot->status_line.assign(line);
      // Status and kept headers are reset for each new response, so only those of the final
      // response remain. A line whose code does not parse leaves status at 0, and on_body then
      // drops the body.
      slot->status = 0;
      if (auto sp = line.find(' '); sp != line.npos) {
        std::string_view code = line.substr(sp + 1, 3);
        // From "HTTP/1.1 503 Service Unavailable" the three characters after the first space give
        // 503.
        std::from_chars(code.data(), code.data() + code.size(), slot->status);
      }
      slot->headers.clear();
    } else if (slot->request.keep_headers && !line.empty()) {
      slot->headers.emplace_back(line);
    }
    return n;
  }
};

HttpClient::HttpClient(const HttpOptions& options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const HttpOptions& given) {
  global_init();
  HttpOptions options = given;
  // Connections are clamped to the range 1 to 1024, and tries to at least 1, so the retry checks
  // in run always allow a first try.
  options.connections = std::clamp<std::size_t>(options.connections, 1, 1024);
  options.tries = std::max(options.tries, 1);

  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected("cannot start libcurl (curl_multi_init failed)");
  const long n = static_cast<long>(options.connections);
  // The multi handle is capped at one connection per slot, so libcurl never opens more connections
  // than there are transfers in flight.
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, n);
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, n);

  for (std::size_t i = 0; i < options.connections; ++i) {
    auto slot = std::make_unique<Slot>();
    CURL* e = curl_easy_init();
    // Returning here destroys `impl`, whose destructor frees the handles created so far.
    if (e == nullptr) return std::unexpected("cannot start libcurl (curl_easy_init failed)");
    slot->easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, slot.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, slot.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, slot.get());
    // Slots are held through unique_ptr, so this buffer's address stays fixed while the slots
    // vector grows.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot->error);
    // Keeps libcurl from using signals, which is required when a program has other threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "kestrand-tree/" "0.1");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // A stall: less than one byte a second for the whole stall time.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A 30 000 ms stall time gives 30 seconds; anything under a second becomes 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options.stall_timeout.count() / 1000)));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);  // over HTTP/2, share a connection rather than open one
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
    impl->slots.push_back(std::move(slot));
  }
  return std::unique_ptr<HttpClient>(new HttpClient(options, std::move(impl)));
}

void HttpClient::run(std::size_t count, const RequestAt& request_at, const Done& done) {
  CURLM* multi = impl_->multi;
  std::vector<Slot*> free_slots;
  // The slots are pushed in reverse, so back() hands out slot 0 first.
  for (auto it = impl_->slots.rbegin(); it != impl_->slots.rend(); ++it) free_slots.push_back(it->get());
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries;
  std::size_t next = 0;
  std::size_t active = 0;

  const auto method_of = [](const HttpRequest& r) { return std::string(r.head ? "HEAD" : "GET"); };
  // `tries` is the number of attempts already made, 0 for a request never started.
  const auto skipped = [&](const HttpRequest& r, int tries) {
    return HttpError{HttpErrorKind::skipped, method_of(r), r.url, 0,
                     fmt::format("not tried again, the server kept failing: {}", failure_), tries};
  };

  // Every per-transfer field is reset because the slot still holds the previous transfer's state.
  // A new request arrives with attempt 0 and runs as try 1.
  const auto start = [&](std::size_t index, HttpRequest request, int attempt) {
    Slot* s = free_slots.back();
    free_slots.pop_back();
    s->index = index;
    s->request = std::move(request);
    s->attempt = attempt + 1;
    s->body.clear();
    s->headers.clear();
    s->status_line.clear();
    s->status = 0;
    s->too_large = false;
    s->error[0] = '\0';
    CURL* e = s->easy;
    curl_easy_setopt(e, CURLOPT_URL, s->request.url.c_str());
    if (s->request.head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);  // the size of the file itself
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl decodes
    }
    // A null range clears a range left on the reused handle by an earlier request; the same holds
    // for NOBODY and HTTPGET above.
    curl_easy_setopt(e, CURLOPT_RANGE, s->request.range.empty() ? nullptr : s->request.range.c_str());
    curl_multi_add_handle(multi, e);
    ++active;
  };

  const auto finish = [&](Slot* s, CURLcode code) {
    curl_multi_remove_handle(multi, s->easy);
    --active;
    long status = 0;
    // This is the code of the last response after any redirects, or 0 when no response arrived.
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string method = method_of(s->request);
    // Only the first failure that marks the server as failing is recorded; its text goes into
    // every later skipped error.
    const auto give_up = [&](HttpError error, bool server_failing) {
      if (server_failing && !failed_) {
        failed_ = true;
        failure_ = error.display();
      }
      done(s->index, std::unexpected(std::move(error)));
    };
    const auto again = [&]() {
      // With a 250 ms backoff the pauses after tries 1 to 4 are 250, 500, 1000 and 2000 ms, and
      // none exceeds 8 s. Limiting the shift to 16 keeps the product from overflowing.
      const auto pause = std::min(options_.backoff * (1L << std::min(s->attempt - 1, 16)),
                                  std::chrono::milliseconds(8000));
      // The request moves into the retry; the slot is freed at the end of finish and reused by the
      // next start.
      retries.push(Retry{Clock::now() + pause, s->index, std::move(s->request), s->attempt});
    };

    // This is checked first because the aborted write also ends the transfer with an error code,
    // and it must not count as a server failure.
    if (s->too_large) {
      give_up({HttpErrorKind::too_large, method, s->request.url, 0,
               fmt::format("longer than the {} bytes expected", s->request.max_size), s->attempt},
              false);
    } else if (code != CURLE_OK) {
      const bool retry = retryable_transfer_error(code);
      // A retryable failure is tried again only while tries remain and the server is not yet
      // marked as failing. Otherwise give_up receives `retry`, so only a retryable failure can
      // mark the server failing; a 404 never does.
      if (retry && s->attempt < options_.tries && !failed_) {
        again();
      } else {
        std::string message = curl_easy_strerror(code);
        if (s->error[0] != '\0') message = fmt::format("{} ({})", message, s->error);
        give_up({HttpErrorKind::transport, method, s->request.url, 0, std::move(message), s->attempt},
                retry);
      }
    } else if (status < 200 || status > 299) {
      const bool retry = retryable_status(status);
      if (retry && s->attempt < options_.tries && !failed_) {
        again();
      } else {
        // The reason phrase from the status line, when the server sent one.
        std::string message = fmt::format("HTTP {}", status);
        // "HTTP/1.1 503 Service Unavailable" gives "HTTP 503 Service Unavailable". A status line
        // with no reason phrase, as HTTP/2 sends, leaves "HTTP 503".
        std::string_view line = s->status_line;
        if (auto sp = line.find(' '); sp != line.npos) {
          auto rest = line.substr(sp + 1);
          if (auto sp2 = rest.find(' '); sp2 != rest.npos && !rest.substr(sp2 + 1).empty())
            message = fmt::format("HTTP {} {}", status, rest.substr(sp2 + 1));
        }
        give_up({HttpErrorKind::status, method, s->request.url, status, std::move(message), s->attempt},
                retry);
      }
    } else {
      curl_off_t length = -1;
      // libcurl reports -1 when no Content-Length was announced.
      curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // The spans point into the slot's buffers, which the next start on this slot clears; hence
      // they are valid only during `done`.
      HttpResponse response{status, std::span<const std::uint8_t>(s->body), static_cast<std::int64_t>(length),
                            std::span<const std::string>(s->headers), s->attempt};
      done(s->index, response);
    }
    free_slots.push_back(s);
  };

  while (true) {
    // Once the server has kept failing, retries waiting and requests not yet started fail
    // at once.
    while (failed_ && !retries.empty()) {
      // Each waiting retry reports the number of tries it had already made.
      Retry r = retries.top();
      retries.pop();
      done(r.index, std::unexpected(skipped(r.request, r.attempt)));
    }
    while (!free_slots.empty()) {
      // Due retries are started before new requests, so a request already started is not held up
      // by fresh ones.
      if (!retries.empty() && retries.top().due <= Clock::now()) {
        Retry r = retries.top();
        retries.pop();
        start(r.index, std::move(r.request), r.attempt);
      } else if (next < count && retries.size() < options_.connections) {
        // While as many requests wait for another try as there are connections, the server
        // is in trouble: start nothing new until some of them got through or gave up.
        const std::size_t i = next++;
        // request_at is still called after a failure, so every index is taken in order and its
        // skipped error carries the request's URL.
        HttpRequest request = request_at(i);
        // failed_ can be left over from an earlier run, so a run can skip all its requests without
        // starting any.
        if (failed_) {
          done(i, std::unexpected(skipped(request, 0)));
        } else {
          start(i, std::move(request), 0);
        }
      } else {
        break;
      }
    }
    // Nothing is in flight, nothing waits for a retry, and every request has been pulled.
    if (active == 0 && retries.empty() && next >= count) break;

    int running = 0;
    // Completions are learned from curl_multi_info_read, not from the running count.
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
      // finish returns the slot to free_slots, so the next round can start another request on it.
      finish(s, msg->data.result);
    }
    if (active == 0 && retries.empty() && next >= count) break;
    // When a start is possible right away, polling would only add delay.
    if (!free_slots.empty() && ((next < count && retries.size() < options_.connections) ||
                                (!retries.empty() && retries.top().due <= Clock::now())))
      continue;  // room to start more before waiting

    // run sleeps at most a second per round, or less when the next retry falls due sooner.
    int wait_ms = 1000;
    if (!retries.empty()) {
      // Rounding up keeps run from waking a millisecond before the retry is due and then spinning;
      // an overdue retry clamps the wait to 0.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(retries.top().due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long>(until.count(), 0, wait_ms));
    }
    // The poll returns early as soon as any transfer has socket activity.
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

std::expected<HttpClient::OwnedResponse, HttpError> HttpClient::fetch(const HttpRequest& request) {
  // This placeholder is always replaced, because run calls done exactly once for the single index.
  std::expected<OwnedResponse, HttpError> out = std::unexpected(HttpError{});
  run(
      1, [&](std::size_t) { return request; },
      [&](std::size_t, const HttpResult& result) {
        if (!result) {
          out = std::unexpected(result.error());
          return;
        }
        OwnedResponse r;
        r.status = result->status;
        // The body and headers are copied because the spans stop being valid once the callback
        // returns.
        r.body.assign(result->body.begin(), result->body.end());
        r.content_length = result->content_length;
        r.headers.assign(result->headers.begin(), result->headers.end());
        out = std::move(r);
      });
  return out;
}

// Any code not listed, such as CURLE_URL_MALFORMAT, ends the request at its first failure.
bool retryable_transfer_error(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace tarnwick::http
