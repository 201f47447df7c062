// The client drives libcurl's multi interface on the calling thread: curl_multi_poll sleeps
// until the socket is ready, a timeout is due, or a stop or cancel signal wakes it through
// curl_multi_wakeup. Redirects are never followed by libcurl itself: each 3xx answer is ended,
// its target resolved against the current URL and passed to `approve_publisher_redirect`.
#include "downloads/https_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "text/ascii.hpp"

namespace pellucor::downloads {

namespace {

using Clock = std::chrono::steady_clock;

// The code-hosting site's main host, its release-asset and object hosts, and the storage host
// of the Lc0 network.
constexpr std::array<std::string_view, 4> kApprovedHosts = {
    "github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "storage.lczero.org"};

// Poll at least this often so the read deadline is noticed even when nothing happens.
constexpr std::chrono::milliseconds kLongestPoll{1000};

// The flag makes libcurl's global setup run once per process. A failed setup stays failed: later
// calls get false without trying again, because call_once does not repeat a lambda that returned
// normally.
std::once_flag global_init_once;
bool global_init_ok = false;

// Both make_https_client and approve_publisher_redirect call this before using libcurl. The
// redirect check needs it because it parses URLs with curl_url.
bool ensure_global_init() {
  std::call_once(global_init_once,
                 [] { global_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return global_init_ok;
}

// Owns one libcurl URL handle and frees it on destruction, so copying is deleted. `handle` is null
// when curl_url fails to allocate, and every caller checks for that before use.
struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }

  // Returns a std::string copy of one URL part and frees libcurl's buffer. Gives nullopt when the
  // call fails or the part is absent, for example CURLUPART_PORT on a URL without an explicit
  // port.
  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// An empty input and an allocation failure both give a null Slist. Callers therefore check for
// failure only when they passed lines, as get and make_https_client do. On failure the partly
// built list is freed, so nothing leaks.
Slist make_slist(std::span<const std::string> lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Slist{};
    }
    list = next;
  }
  return Slist(list);
}

// A header line as received: optional white space before, line break and white space after.
std::string_view trim(std::string_view text) {
  // Example: the value part " 42\r\n" of "Content-Length: 42\r\n" becomes "42".
  return text::trim_right(text::trim_left(text, text::kHttpOptionalSpace), text::kHttpLineEnd);
}

// The whole text must be digits. "42" gives 42, while "", "42 ", "-1", "invalid" and values above
// 2^64-1 give nullopt, because from_chars must end at the last character without error.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only these codes are handled as redirects. Any other 3xx, such as 300 or 304, reaches the sink
// as an ordinary final head.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request of a chain, shared with libcurl's callbacks.
struct Exchange {
  // Points at the caller's sink and does not own it. The sink must outlive the request.
  ResponseSink* sink = nullptr;
  long status = 0;
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;
  std::optional<std::string> location;
  // Set when a blank line ends a non-1xx head. perform uses it to tell `interrupted` (head seen)
  // from `unreachable` (no head).
  bool head_done = false;
  bool redirect = false;
  // Holds the sink's text once on_head or on_chunk refuses. perform reports it as `refused` before
  // looking at libcurl's result code.
  std::optional<std::string> refusal;
  // Both callbacks update this. perform's read deadline counts from it.
  Clock::time_point last_activity = Clock::now();
};

// libcurl calls this once per header line, including each status line and the blank line that ends
// a head. Returning any count other than `length` makes libcurl abort the transfer with a write
// error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  exchange.last_activity = Clock::now();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer or the final one; headers start afresh.
    exchange.status = 0;
    exchange.content_range.reset();
    exchange.content_length.reset();
    exchange.location.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // Example: "HTTP/1.1 302 Found" has its first space at index 8, so the code is "302".
      // "HTTP/2 200" gives "200". If the code is not digits, the status stays 0.
      auto code = line.substr(space + 1, 3);
      if (auto value = parse_decimal(code)) exchange.status = static_cast<long>(*value);
    }
    return length;
  }
  if (trim(line).empty()) {
    // An interim head such as 100 Continue is skipped, because another status line follows and
    // resets the fields.
    if (exchange.status >= 100 && exchange.status < 200) return length;
    exchange.head_done = true;
    // A 3xx without Location is not treated as a redirect; it goes to the sink as the final head.
    if (is_redirect_status(exchange.status) && exchange.location) {
      exchange.redirect = true;
      // The redirect's body is never read. perform sees `redirect` and ignores the write error
      // caused by returning 0.
      return 0;  // ends this request; the chain decides where to go next
    }
    ResponseHead head;
    head.status = exchange.status;
    head.content_range = exchange.content_range;
    // A missing length, the marker "invalid" and any non-numeric value all reach the sink as no
    // declared length.
    if (exchange.content_length) head.content_length = parse_decimal(*exchange.content_length);
    if (auto refused = exchange.sink->on_head(head)) {
      exchange.refusal = std::move(*refused);
      return 0;
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  // Header names are lowercased, so "Content-Length" and "content-length" match alike. Lines
  // without a colon are ignored.
  const auto name = text::ascii_lower(trim(line.substr(0, colon)));
  const auto value = std::string(trim(line.substr(colon + 1)));
  if (name == "content-range") exchange.content_range = value;
  if (name == "content-length") {
    // Two different lengths declare nothing exact.
    if (exchange.content_length && *exchange.content_length != value) {
      exchange.content_length = std::string("invalid");
    } else {
      exchange.content_length = value;
    }
  }
  // If Location appears more than once, the last value is kept.
  if (name == "location") exchange.location = value;
  return length;
}

// Each chunk of body bytes goes to the sink. After a refusal, any further chunk is rejected with
// 0, which ends the transfer with a write error that perform reports as `refused`.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  exchange.last_activity = Clock::now();
  if (exchange.refusal) return 0;
  if (auto refused = exchange.sink->on_chunk(std::string_view(data, length))) {
    exchange.refusal = std::move(*refused);
    return 0;
  }
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Removes the easy handle from the multi handle before either is cleaned up.
struct Attached {
  CURLM* multi;
  CURL* easy;
  // In perform this object is declared after the easy and multi owners, so it is destroyed first.
  // Removal therefore happens while both handles are still alive.
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

// Copies the four built-in hosts. HttpsClientSettings uses this list by default.
std::vector<std::string> default_approved_hosts() {
  return {kApprovedHosts.begin(), kApprovedHosts.end()};
}

struct HttpsClient::Impl {
  HttpsClientSettings settings;
  // libcurl keeps a pointer to the CONNECT_TO list rather than a copy, so the list lives here for
  // as long as any transfer may use it.
  Slist connect_to;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the curl_lock_data value libcurl passes. The
  // shared/exclusive access hint is ignored, so every lock is exclusive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The destructor body runs before the members are destroyed, so the mutexes still exist while
  // the share is torn down.
  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  struct Single {
    RequestOutcome outcome;
    // Set only when the response was a redirect whose Location resolved to a URL. `outcome` is
    // then `complete`, and get does not use it.
    std::optional<std::string> redirect_to;  // absolute URL of an approved-or-not redirect
  };
  // Runs one request with no redirect following and reports either how it ended or where it points
  // next.
  Single perform(const std::string& url, curl_slist* headers, ResponseSink& sink,
                 const WakeSignal& stop, const WakeSignal& cancel, WakeMark mark);
};

// The constructor is private, so make_https_client is the only way to build a client.
HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

const HttpsClientSettings& HttpsClient::settings() const { return impl_->settings; }

// Steps, in order: global init, CONNECT_TO list, share with lock callbacks, shared data kinds,
// then a probe handle. Every failure returns the same fixed message with no libcurl detail.
std::expected<std::shared_ptr<HttpsClient>, std::string> make_https_client(
    HttpsClientSettings settings) {
  const auto failed = [] { return std::unexpected(std::string(kClientInitFailedMessage)); };
  if (!ensure_global_init()) return failed();
  auto impl = std::make_unique<HttpsClient::Impl>();
  if (!settings.connect_to.empty()) {
    // The list is built from `settings` before `settings` is moved into impl on the next line.
    impl->connect_to = make_slist(settings.connect_to);
    if (!impl->connect_to) return failed();
  }
  impl->settings = std::move(settings);
  // The share keeps connections, TLS sessions and name lookups across transfers.
  impl->share = curl_share_init();
  if (impl->share == nullptr) return failed();
  bool ok =
      curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpsClient::Impl::lock) == CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpsClient::Impl::unlock) ==
          CURLSHE_OK &&
      curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK;
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    // After the first failure, `ok &&` short-circuits, so no further options are set.
    ok = ok && curl_share_setopt(impl->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) return failed();
  // The TLS layer must accept the settings: build one handle as a probe.
  Easy probe(curl_easy_init());
  // The probe only checks that these two options are accepted. It is cleaned up when the function
  // returns.
  if (!probe ||
      curl_easy_setopt(probe.get(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) != CURLE_OK ||
      curl_easy_setopt(probe.get(), CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK) {
    return failed();
  }
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

SharedHttpsClient::SharedHttpsClient(HttpsClientSettings settings)
    : settings_(std::move(settings)) {}

// The mutex is held during make_https_client, so concurrent first callers build one client. A
// failed make leaves client_ empty.
std::expected<std::shared_ptr<HttpsClient>, std::string> SharedHttpsClient::get() {
  std::lock_guard lock(mutex_);
  if (client_) return client_;
  auto made = make_https_client(settings_);
  if (!made) return std::unexpected(made.error());
  client_ = *made;
  return client_;
}

std::expected<void, std::string> approve_publisher_redirect(
    std::span<const std::string> chain, std::string_view next,
    std::span<const std::string> approved_hosts) {
  const auto refuse = [] { return std::unexpected(std::string(kRedirectRefusedMessage)); };
  // The chain is checked before the new URL is added. The first redirect is judged with a chain of
  // 1, and the fifth with a chain of 5. The sixth would be judged with a chain of 6 and is
  // refused.
  if (chain.size() > kMaxRequestChain) return refuse();
  if (!ensure_global_init()) return refuse();
  CurlUrl url;
  if (url.handle == nullptr ||
      curl_url_set(url.handle, CURLUPART_URL, std::string(next).c_str(), 0) != CURLUE_OK) {
    return refuse();
  }
  const auto scheme = url.get(CURLUPART_SCHEME);
  if (!scheme || text::ascii_lower(*scheme) != "https") return refuse();
  const auto host = url.get(CURLUPART_HOST);
  if (!host || host->empty()) return refuse();
  const auto lowered = text::ascii_lower(*host);
  // The lowercased host is compared exactly with the entries of `approved_hosts`. Those entries
  // are not lowercased here, so they must already be lowercase to match.
  if (std::find(approved_hosts.begin(), approved_hosts.end(), lowered) == approved_hosts.end()) {
    return refuse();
  }
  // Both an absent port and an explicit "443" pass. Any other port is refused.
  if (const auto port = url.get(CURLUPART_PORT); port && *port != "443") return refuse();
  return {};
}

// Makes a fresh easy and multi handle for each request. Reuse of connections, TLS sessions and
// name lookups comes from the shared `share`.
HttpsClient::Impl::Single HttpsClient::Impl::perform(const std::string& url, curl_slist* headers,
                                                     ResponseSink& sink, const WakeSignal& stop,
                                                     const WakeSignal& cancel, WakeMark mark) {
  auto unreachable = [](std::string detail) {
    return Single{RequestOutcome{RequestEnd::unreachable, std::move(detail)}, std::nullopt};
  };
  auto redirect_refused = [] {
    return Single{
        RequestOutcome{RequestEnd::unreachable, std::string(kRedirectRefusedMessage), true},
        std::nullopt};
  };
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return unreachable("could not create a transfer");
  Exchange exchange;
  exchange.sink = &sink;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* e = easy.get();
  // Example: the default 20 s connect timeout becomes 20000.
  const auto connect_ms = static_cast<long>(settings.connect_timeout.count());
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SHARE, share) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text.data()) == CURLE_OK;
  if (ok && settings.ca_file) {
    ok = curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK;
  }
  if (ok && connect_to) ok = curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
  if (!ok) return unreachable("could not configure the transfer");
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return unreachable("could not start the transfer");
  }
  Attached attached{multi.get(), e};

  CURLM* m = multi.get();
  // A stop or cancel set from another thread calls curl_multi_wakeup, which ends the
  // curl_multi_poll wait below early.
  auto wake = [m] { curl_multi_wakeup(m); };
  auto stop_subscription = stop.subscribe(wake);
  auto cancel_subscription = cancel.subscribe(wake);

  std::optional<Clock::time_point> connected_at;
  exchange.last_activity = Clock::now();
  while (true) {
    // Stop and cancel are checked at the top of every pass, so a wake-up from either ends the
    // request at the next pass.
    if (stop.is_set()) return Single{{RequestEnd::stopped, {}}, std::nullopt};
    // The generation differs from the mark only after a cancel notified since the caller's mark.
    // An earlier cancel does not end this request.
    if (cancel.generation() != mark.cancel)
      return Single{{RequestEnd::cancelled, {}}, std::nullopt};
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return unreachable("transfer failed");
    int queued = 0;
    std::optional<CURLcode> done;
    // All queued messages are drained, and only this request's completion result is kept.
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) done = message->data.result;
    }
    if (done || running == 0) {
      if (exchange.redirect) {
        CurlUrl next;
        if (next.handle == nullptr ||
            curl_url_set(next.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
            curl_url_set(next.handle, CURLUPART_URL, exchange.location->c_str(),
                         CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
          return redirect_refused();
        }
        auto absolute = next.get(CURLUPART_URL);
        if (!absolute) return redirect_refused();
        return Single{{RequestEnd::complete, {}}, std::move(absolute)};
      }
      // Checked before the result code, because a sink refusal ends libcurl's transfer with a
      // write error.
      if (exchange.refusal) return Single{{RequestEnd::refused, *exchange.refusal}, std::nullopt};
      // If no completion message arrived but nothing is running, the result is treated as success.
      const CURLcode result = done.value_or(CURLE_OK);
      std::string detail = error_text[0] != '\0' ? std::string(error_text.data())
                                                 : std::string(curl_easy_strerror(result));
      // Classification: a head plus success gives `complete`, a head plus an error gives
      // `interrupted`, and no head gives `unreachable`.
      if (result == CURLE_OK && exchange.head_done) {
        return Single{{RequestEnd::complete, {}}, std::nullopt};
      }
      if (exchange.head_done) return Single{{RequestEnd::interrupted, detail}, std::nullopt};
      return unreachable(detail);
    }
    // The read deadline counts from the end of the TLS handshake or the last bytes received;
    // the connection phase is bounded by the connect timeout inside libcurl.
    const auto now = Clock::now();
    if (!connected_at) {
      curl_off_t app_connect = 0;
      if (curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app_connect) == CURLE_OK &&
          app_connect > 0) {
        // The connection time is recorded when a pass first sees a nonzero TLS connect time. It
        // may lag the handshake by up to one poll wait.
        connected_at = now;
      }
    }
    std::chrono::milliseconds wait = kLongestPoll;
    if (connected_at) {
      const auto since = std::max(*connected_at, exchange.last_activity);
      // Example: with read_timeout 30 s and the last bytes at t=100 s, the deadline is t=130 s. At
      // t=112.4 s the wait is min(1000 ms, 17.6 s), which is 1000 ms.
      const auto deadline = since + settings.read_timeout;
      if (now >= deadline) {
        if (exchange.head_done) {
          return Single{{RequestEnd::interrupted, "read timed out"}, std::nullopt};
        }
        return unreachable("read timed out");
      }
      // Rounding up keeps the poll from waking just short of the deadline. For example, 0.3 ms
      // left becomes 1 ms rather than 0.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    long curl_wait = -1;
    // A negative curl_wait means libcurl has no timer pending, so only the cap above applies.
    if (curl_multi_timeout(m, &curl_wait) == CURLM_OK && curl_wait >= 0) {
      wait = std::min(wait, std::chrono::milliseconds(curl_wait));
    }
    // No extra sockets are passed. The poll returns on transfer activity, on the timeout, or on a
    // wakeup from the stop or cancel subscriptions.
    if (curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      return unreachable("transfer wait failed");
    }
  }
}

RequestOutcome HttpsClient::get(std::string_view url, std::span<const std::string> headers,
                                ResponseSink& sink, const WakeSignal& stop,
                                const WakeSignal& cancel, WakeMark mark) {
  // The header list stays alive across the whole chain, so every hop, including hops to redirected
  // hosts, is sent the same extra headers.
  Slist header_list = make_slist(headers);
  if (!headers.empty() && !header_list) return {RequestEnd::unreachable, "out of memory"};
  // The first URL is not passed to approve_publisher_redirect; only redirect targets are.
  std::vector<std::string> chain{std::string(url)};
  while (true) {
    auto single = impl_->perform(chain.back(), header_list.get(), sink, stop, cancel, mark);
    if (!single.redirect_to) return std::move(single.outcome);
    if (auto approved =
            approve_publisher_redirect(chain, *single.redirect_to, impl_->settings.approved_hosts);
        !approved) {
      // A refused redirect sets `redirect_refused`. The request to the unapproved target is never
      // made.
      return {RequestEnd::unreachable, approved.error(), true};
    }
    chain.push_back(std::move(*single.redirect_to));
  }
}

}  // namespace pellucor::downloads
