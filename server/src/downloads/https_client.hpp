// The one HTTPS client of the process (libcurl): TLS 1.2 or newer with certificate and host-name
// verification, HTTPS only, the download timeouts and user agent, and redirects followed only
// where `approve_publisher_redirect` allows. A request streams its response to a sink on the
// calling (blocking) thread; every wait inside it is raced against the stop and cancel signals.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/wake_signal.hpp"

namespace pellucor::downloads {

inline constexpr std::string_view kUserAgent = "Pellucor-Ostrabine/0.1.3";
inline constexpr std::string_view kClientInitFailedMessage = "Could not initialize HTTPS downloads";
inline constexpr std::string_view kRedirectRefusedMessage = "Publisher redirect is not approved";
// Up to five redirects are followed: the chain holds at most five URLs before the next one.
inline constexpr std::size_t kMaxRequestChain = 5;

// The hosts that publisher downloads may be redirected to (compared exactly).
[[nodiscard]] std::vector<std::string> default_approved_hosts();

struct HttpsClientSettings {
  std::string user_agent{kUserAgent};
  std::vector<std::string> approved_hosts = default_approved_hosts();
  // Trust anchors in PEM; none means the system's trust store.
  std::optional<std::filesystem::path> ca_file{};
  // Connection targets by host, "host:port:address:port" (libcurl's CONNECT_TO form). Empty in
  // the service; tests map publisher host names to loopback servers this way, so certificate
  // and host-name checks still run against the requested name.
  std::vector<std::string> connect_to{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // Longest wait for the response head or for the next bytes of the body.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
};

// The response of the last request of a redirect chain.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_range{};
  // The body length the response declares exactly (content-length), if it does.
  std::optional<std::uint64_t> content_length{};
};

// Receives one response. A returned text ends the request (the sink's own refusal).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  [[nodiscard]] virtual std::optional<std::string> on_head(const ResponseHead& head) = 0;
  [[nodiscard]] virtual std::optional<std::string> on_chunk(std::string_view bytes) = 0;
};

enum class RequestEnd {
  complete,     // the body ended normally
  stopped,      // the stop signal was set (before or during the request)
  cancelled,    // the cancel signal was notified after the request's mark
  unreachable,  // no response head: connection, TLS, timeout, refused redirect, bad address
  interrupted,  // the body failed after the head: connection lost, read timeout
  refused,      // the sink returned a text (in `text`)
};

struct RequestOutcome {
  RequestEnd end = RequestEnd::complete;
  std::string text;  // the sink's text, or the library's detail for the failures
  // Set with `unreachable` when the request ended at a redirect that was not followed (or whose
  // address could not be read); `text` is then kRedirectRefusedMessage.
  bool redirect_refused = false;
};

class HttpsClient {
 public:
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // GET `url` with the extra header lines ("Name: value"), following approved redirects. Runs
  // on the calling thread until the response ends. `mark` holds the signal generations taken
  // when the caller began to wait; a cancel notified before it does not end the request.
  [[nodiscard]] RequestOutcome get(std::string_view url, std::span<const std::string> headers,
                                   ResponseSink& sink, const WakeSignal& stop,
                                   const WakeSignal& cancel, WakeMark mark);

  [[nodiscard]] const HttpsClientSettings& settings() const;

  struct Impl;

 private:
  friend std::expected<std::shared_ptr<HttpsClient>, std::string> make_https_client(
      HttpsClientSettings settings);
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client with the given settings (tests; the service uses a `SharedHttpsClient`).
[[nodiscard]] std::expected<std::shared_ptr<HttpsClient>, std::string> make_https_client(
    HttpsClientSettings settings);

// The downloads' client for one run: made with its settings on first use and shared by every
// later use; a failed make is not kept, so the next use tries again.
class SharedHttpsClient {
 public:
  explicit SharedHttpsClient(HttpsClientSettings settings = {});
  [[nodiscard]] std::expected<std::shared_ptr<HttpsClient>, std::string> get();

 private:
  const HttpsClientSettings settings_;
  std::mutex mutex_;
  std::shared_ptr<HttpsClient> client_;
};

// One redirect decision: `chain` holds the URLs already requested (the first one included),
// `next` the absolute URL the response points to.
[[nodiscard]] std::expected<void, std::string> approve_publisher_redirect(
    std::span<const std::string> chain, std::string_view next,
    std::span<const std::string> approved_hosts);

}  // namespace pellucor::downloads
