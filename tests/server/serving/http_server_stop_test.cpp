// The HTTP server in the test's own process, on a loop the test runs one handler at a time, so
// that a stop can begin at an exact step: a connection accepted as the stop begins is served by
// a session that ends at once,
// without ever waiting, and the server's run still ends cleanly. Under AddressSanitizer (the
// serving tests run there too) this is where a session's cancellation signal was used after the
// session's end had freed it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/serial_executor.hpp"
#include "async/shutdown_watch.hpp"
#include "serving/http_server.hpp"
#include "support/wait.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Connections that the system has completed and that wait in the listening socket's queue for
// the server to accept them.
std::optional<unsigned> accept_queue_length(int listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return info.tcpi_unacked;  // for a listening socket: its accept queue
}

TEST(HttpServerStop, AConnectionAcceptedAsTheStopBeginsIsServedByASessionThatEndsAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int listener = acceptor.native_handle();
    const auto endpoint = acceptor.local_endpoint();
    auto shutdown = async::ShutdownWatch::create();
    Service service = [](frame::RequestContext&) -> asio::awaitable<frame::Response> {
      co_return frame::Response{boost::beast::http::status::ok, 11};
    };
    auto server = std::make_shared<HttpServer>(std::move(acceptor), service, shutdown);
    std::optional<std::expected<void, std::string>> result;
    asio::co_spawn(
        async::serial_executor(io.get_executor()),
        [&]() -> asio::awaitable<void> { result = co_await server->run(); }, asio::detached);
    // The accept loop waits for a connection.
    io.poll();
    ASSERT_FALSE(result);

    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(endpoint);
    ASSERT_TRUE(test::wait_until([&] { return accept_queue_length(listener) == 1u; }));
    // One handler at a time until the server has taken the connection from the queue. The
    // accept has won its race against the stop request, which the server still has to see
    // through; the session is yet to start, and the stop begins now, between the two.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (accept_queue_length(listener) != 0u && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(100ms);
    }
    ASSERT_EQ(accept_queue_length(listener), 0u);
    shutdown->set();

    // The session ends without waiting for a request, the connection closes, and the run ends.
    while (!result && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_TRUE(result) << "the server's run never ended";
    EXPECT_TRUE(*result) << result->error();
    char byte = 0;
    boost::system::error_code error;
    asio::read(client, asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
  }
}

}  // namespace
}  // namespace pellucor::serving
