// Connections are served in a loop of: wait for the first byte (idle limit, raced against the
// shutdown watch), read the header (header limit), run the service, write the answer. The body
// is read only when a layer asks for it, so the guard decides before a byte of it is accepted.
#include "host/serving/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <limits>

namespace pellucor::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far more connections than a loopback client ever opens; the count only serves the drain.
constexpr std::uint64_t kConnectionCapacity = std::uint64_t{1} << 40;
constexpr std::size_t kFirstReadBytes = 4096;

using Parser = http::request_parser<http::string_body>;

bool is_http2_preface(const Parser& parser) {
  const auto& request = parser.get();
  return request.method_string() == "PRI" && request.version() == 20 && request.target() == "*";
}

bool holds_complete_header(const beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  return data.find("\r\n\r\n") != std::string_view::npos;
}

bool transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::connection_reset || error == asio::error::interrupted;
}

}  // namespace

// What the server needs to close a connection that waits for its next request. Every connection
// runs on its own strand, so `idle` and the signal are only touched there.
struct HttpServer::Connection {
  explicit Connection(asio::any_io_executor strand) : executor(std::move(strand)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal idle_read;
  bool idle = false;
};

HttpServer::HttpServer(tcp::acceptor acceptor, frame::Service service,
                       std::shared_ptr<frame::ShutdownWatch> shutdown, ConnectionLimits limits)
    : acceptor_(std::move(acceptor)),
      service_(std::move(service)),
      shutdown_(std::move(shutdown)),
      limits_(limits),
      open_connections_(frame::AsyncSemaphore::create(kConnectionCapacity)) {}

awaitable<std::expected<void, std::string>> HttpServer::run() {
  auto self = shared_from_this();
  std::expected<void, std::string> result;
  while (!shutdown_->is_set()) {
    auto accepted =
        co_await (acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), kTuple) ||
                  shutdown_->wait_set());
    if (accepted.index() == 1) break;
    auto [error, socket] = std::move(std::get<0>(accepted));
    if (error) {
      if (transient_accept_error(error)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      result = std::unexpected(error.message());
      break;
    }
    auto permit = open_connections_->try_acquire();
    if (!permit) continue;  // the socket closes: the server is ending
    // Engine lines and answers are small writes that must not wait for the peer's delayed
    // acknowledgement (up to 40 ms on Linux) behind Nagle's algorithm.
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(
        socket.get_executor(),
        [self, socket = std::move(socket), permit = std::move(*permit)]() mutable {
          return self->serve_connection(std::move(socket), std::move(permit));
        },
        asio::detached);
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (!result) co_return result;
  // Requests in progress finish and then close; idle connections close now.
  close_idle_connections();
  auto all = co_await open_connections_->acquire_all();
  co_return result;
}

void HttpServer::close_idle_connections() {
  std::lock_guard lock(connections_mutex_);
  for (const auto& connection : connections_) {
    asio::post(connection->executor, [connection] {
      if (connection->idle) connection->idle_read.emit(asio::cancellation_type::terminal);
    });
  }
}

awaitable<void> HttpServer::serve_connection(tcp::socket socket, frame::SemaphorePermit) {
  auto self = shared_from_this();
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  std::optional<asio::ip::address> peer;
  if (!error) peer = remote.address();

  auto connection = std::make_shared<Connection>(socket.get_executor());
  ConnectionList::iterator registered;
  {
    std::lock_guard lock(connections_mutex_);
    registered = connections_.insert(connections_.end(), connection);
  }

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool upgraded = false;
  try {
    while (!shutdown_->is_set()) {
      if (buffer.size() == 0) {
        // Marked idle before the last look at the watch: a stop that comes after this look
        // finds the mark and cancels the read.
        connection->idle = true;
        if (shutdown_->is_set()) break;
        stream.expires_after(limits_.idle);
        auto [read_error, count] = co_await stream.async_read_some(
            buffer.prepare(kFirstReadBytes),
            asio::bind_cancellation_slot(connection->idle_read.slot(), kTuple));
        connection->idle = false;
        if (read_error) break;
        buffer.commit(count);
      }

      Parser parser;
      // The body limit depends on the path and is applied once the guard has admitted the
      // request; the parser must not refuse a large declared length before that.
      parser.body_limit(boost::none);
      // The header limit matters only when the header has not fully arrived yet; skipping the
      // timer otherwise saves two timer operations per keep-alive request.
      if (!holds_complete_header(buffer)) stream.expires_after(limits_.header);
      auto [header_error, header_bytes] =
          co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (header_error) break;
      // A client that opens with the HTTP/2 preface gets no answer at all.
      if (is_http2_preface(parser)) break;

      frame::RequestContext context;
      context.request.base() = parser.get().base();
      context.peer = peer;
      context.read_body =
          [&](std::uint64_t limit) -> awaitable<std::expected<std::string, frame::BodyReadError>> {
        if (!parser.is_done()) {
          // The request deadline bounds the body; the idle or header expiry must not.
          stream.expires_never();
          // A declared length above the limit can only end above it: stop before reading, and
          // before inviting the client to send it.
          if (const auto declared = parser.content_length(); declared && *declared > limit) {
            co_return std::unexpected(frame::BodyReadError::too_large);
          }
          const auto expect = parser.get().find(http::field::expect);
          if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            auto [write_error, written] = co_await http::async_write(stream, go_on, kTuple);
            if (write_error) co_return std::unexpected(frame::BodyReadError::failed);
          }
          parser.body_limit(limit);
          auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
          if (body_error == http::error::body_limit) {
            co_return std::unexpected(frame::BodyReadError::too_large);
          }
          if (body_error) co_return std::unexpected(frame::BodyReadError::failed);
        }
        // Only the body moves over: fields from chunked trailers stay in the parser.
        co_return std::move(parser.get().body());
      };

      frame::Response response;
      try {
        response = co_await service_(context);
      } catch (const std::exception&) {
        response = frame::Response{http::status::internal_server_error, 11};
      }

      if (response.result() == http::status::switching_protocols && context.upgrade) {
        // The stream moves to the upgrade task unanswered, since the upgrade writes its own 101
        // with this answer's fields: from here on it is not this session's to close.
        upgraded = true;
        stream.expires_never();
        co_await context.upgrade(std::move(stream), std::move(buffer), std::move(response));
        break;
      }
      // A body that was never read (or only partly) leaves the stream unusable for another
      // request, so such a connection closes after its answer.
      const bool keep_alive =
          parser.is_done() && context.request.keep_alive() && !shutdown_->is_set();
      response.version(11);
      response.keep_alive(keep_alive);
      response.prepare_payload();
      stream.expires_after(limits_.write);
      auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
      if (write_error) break;
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // A failed connection ends by itself; the server and the other connections go on.
  }
  connection->idle = false;
  {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(registered);
  }
  if (upgraded) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  stream.close();
}

}  // namespace pellucor::serving
