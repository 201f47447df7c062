// The health-check client: one plain HTTP/1.1 request to /readyz over a fresh TCP connection, with
// a 2-second limit on connecting, writing and reading, and a look at the status line only.
#include "host/serving/healthcheck.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

namespace pellucor::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kReadyRequest =
    "GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReadyAnswerStart = "HTTP/1.1 200 ";
constexpr auto kSocketTimeout = std::chrono::seconds(2);

// True only for a non-empty run of ASCII digits, so callers reject an empty part or port such as
// "1.2..4" or "host:".
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Five digits at most, so the sum fits in `unsigned` before the range check; leading zeros pass,
// e.g. "08080" gives 8080, while "65536" is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!all_digits(text) || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

asio::awaitable<std::expected<void, std::string>> ask_ready(asio::ip::tcp::endpoint endpoint) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Each step gets its own 2-second expiry, so a whole check can take up to about 6 seconds.
  stream.expires_after(kSocketTimeout);
  auto [connect_error] =
      co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(connect_error.message());

  stream.expires_after(kSocketTimeout);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(kReadyRequest),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(write_error.message());
  (void)written;

  // Sized to the expected prefix, so async_read completes after exactly that many bytes; a shorter
  // answer ends with an error such as end of file, returned as its message.
  std::array<char, kReadyAnswerStart.size()> answer{};
  stream.expires_after(kSocketTimeout);
  auto [read_error, read] =
      co_await asio::async_read(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return std::unexpected(read_error.message());
  // Any other status, or an HTTP/1.0 status line, counts as not ready.
  if (std::string_view(answer.data(), read) != kReadyAnswerStart) {
    co_return std::unexpected(std::string(kNotReady));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::optional<SocketAddressText> parse_socket_address(std::string_view text) {
  SocketAddressText result;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    // The first "]:" ends the address: "[::1]:8080" gives ip "::1" and port text "8080".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    result.ip = std::string(text.substr(1, close - 1));
    result.is_v6 = true;
    port_text = text.substr(close + 2);
    boost::system::error_code error;
    (void)asio::ip::make_address_v6(result.ip, error);
    // Zone indexes are not part of the accepted form.
    if (error || result.ip.find('%') != std::string::npos) return std::nullopt;
  } else {
    // The last colon splits off the port; an unbracketed IPv6 text keeps colons in `ip` and fails
    // the IPv4 check.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    result.ip = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (!is_ipv4_text(result.ip)) return std::nullopt;
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

std::expected<void, std::string> healthcheck(std::string_view address) {
  const auto parsed = parse_socket_address(address);
  if (!parsed) return std::unexpected(std::string(kInvalidSocketAddress));
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(parsed->ip, error);
  if (error) return std::unexpected(std::string(kInvalidSocketAddress));

  try {
    asio::io_context context;
    // Stays kNotReady when the coroutine ends by an exception, since the completion handler then
    // leaves it unchanged.
    std::expected<void, std::string> result = std::unexpected(std::string(kNotReady));
    asio::co_spawn(context, ask_ready({ip, parsed->port}),
                   [&result](std::exception_ptr failure, std::expected<void, std::string> value) {
                     if (!failure) result = std::move(value);
                   });
    // Returns once the only spawned coroutine has completed, since nothing else is queued on this
    // context.
    context.run();
    // The socket closed with the coroutine's frame on every path.
    return result;
  } catch (const std::exception& failure) {
    // Exceptions thrown by the context or its run, outside the coroutine's own handling, become
    // the error text.
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace pellucor::host
