// The health-check client: one plain HTTP/1.1 request to /readyz over a fresh TCP connection, with
// a 2-second limit on connecting, writing and reading, and a look at the status line only.
#include "serving/healthcheck.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kReadyRequest =
    "GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view kReadyAnswerStart = "HTTP/1.1 200 ";
constexpr auto kSocketTimeout = std::chrono::seconds(2);

asio::awaitable<std::expected<void, std::string>> ask_ready(asio::ip::tcp::endpoint endpoint) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kSocketTimeout);
  auto [connect_error] =
      co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(connect_error.message());

  stream.expires_after(kSocketTimeout);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(kReadyRequest),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(write_error.message());
  (void)written;

  std::array<char, kReadyAnswerStart.size()> answer{};
  stream.expires_after(kSocketTimeout);
  auto [read_error, read] =
      co_await asio::async_read(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return std::unexpected(read_error.message());
  if (std::string_view(answer.data(), read) != kReadyAnswerStart) {
    co_return std::unexpected(std::string(kNotReady));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<void, std::string> healthcheck(std::string_view address) {
  const auto parsed = parse_socket_address(address);
  if (!parsed) return std::unexpected(std::string(kInvalidSocketAddress));
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(parsed->ip, error);
  if (error) return std::unexpected(std::string(kInvalidSocketAddress));

  try {
    asio::io_context context;
    std::expected<void, std::string> result = std::unexpected(std::string(kNotReady));
    asio::co_spawn(context, ask_ready({ip, parsed->port}),
                   [&result](std::exception_ptr failure, std::expected<void, std::string> value) {
                     if (!failure) result = std::move(value);
                   });
    context.run();
    // The socket closed with the coroutine's frame on every path.
    return result;
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace pellucor::serving
