// Authentication of a new engine WebSocket and the socket primitives the session shares.
#include "routes/engine/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <tuple>

#include "async/serial_executor.hpp"
#include "async/shutdown_watch.hpp"
#include "errors/codes.hpp"
#include "frame/tickets.hpp"
#include "routes/engine/session.hpp"

namespace pellucor::engine::routes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kLongestWaitSeconds = 10ULL * 365 * 24 * 3600;
// Spelled as RFC 6455 shows it; the WebSocket layer's own spelling is lower case.
constexpr std::string_view kConnectionUpgrade = "Upgrade";

// Fields of the 101 answer that the handshake itself decides, or that a 101 must not carry.
bool handshake_field(http::field name) {
  switch (name) {
    case http::field::upgrade:
    case http::field::connection:
    case http::field::sec_websocket_accept:
    case http::field::sec_websocket_extensions:
    case http::field::sec_websocket_protocol:
    case http::field::sec_websocket_version:
    case http::field::content_length:
    case http::field::transfer_encoding:
      return true;
    default:
      return false;
  }
}

}  // namespace

ClientSocket::ClientSocket(asio::any_io_executor executor_in, beast::tcp_stream stream,
                           beast::flat_buffer leftover, std::uint64_t max_message_bytes,
                           text::FairChoice choice_in)
    : executor(std::move(executor_in)),
      ws(std::move(stream), std::move(leftover)),
      max_message_bytes(max_message_bytes),
      inbox(executor, 0),
      last_client_frame(Clock::now()),
      choice(choice_in),
      send_watch(executor) {
  // The size limit is kept by the reader, not by the WebSocket layer: that layer would answer an
  // oversized message with a Close frame of its own (status 1009) and then refuse every further
  // write, where the connection must still send its refusal and a Close without status.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // Ping and Pong frames count as client activity; the WebSocket layer answers Pings itself.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    last_client_frame = Clock::now();
    ++control_frames;
    if (control_wakeup != nullptr) control_wakeup->cancel();
  });
}

asio::awaitable<bool> ClientSocket::take_over(frame::Request request,
                                              const frame::Response& answer) {
  // The HTTP layer has already collected any body, so there is nothing left to invite: without
  // this the WebSocket layer would send "100 Continue" ahead of the 101.
  request.erase(http::field::expect);
  // The upgrade handler has found the token in any of the "connection" fields, as HTTP reads a
  // repeated field; the WebSocket layer would look at the first one alone.
  request.set(http::field::connection, kConnectionUpgrade);
  // The guard's fields (CORS, budget, engine-busy, caching) ride on the 101; the handshake's own
  // fields are the WebSocket layer's to write.
  http::fields extra;
  for (const auto& field : answer) {
    if (!handshake_field(field.name())) extra.insert(field.name_string(), field.value());
  }
  ws.set_option(websocket::stream_base::decorator(
      [extra = std::move(extra)](websocket::response_type& response) {
        response.set(http::field::connection, kConnectionUpgrade);
        for (const auto& field : extra) response.set(field.name_string(), field.value());
      }));
  auto [error] = co_await ws.async_accept(request, kTuple);
  co_return !error;
}

void ClientSocket::start_reader() {
  asio::co_spawn(
      executor,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        for (;;) {
          // One whole message, or as much as shows that it exceeds the limit: one byte beyond
          // it is enough to tell, and the rest of such a message stays unread.
          const std::uint64_t limit = self->max_message_bytes;
          beast::flat_buffer buffer;
          error_code error;
          bool oversized = false;
          do {
            const std::uint64_t room = limit - std::min<std::uint64_t>(limit, buffer.size()) + 1;
            std::size_t count = 0;
            std::tie(error, count) =
                co_await self->ws.async_read_some(buffer, static_cast<std::size_t>(room), kTuple);
            oversized = buffer.size() > limit;
          } while (!error && !oversized && !self->ws.is_message_done());
          ReceivedFrame frame;
          frame.control_frames_before = self->control_frames;
          // A message over the limit is a receive error like any other.
          if (error || oversized) {
            frame.kind = ReceivedFrame::Kind::ended;
          } else if (self->ws.got_text()) {
            frame.kind = ReceivedFrame::Kind::text;
            frame.text = beast::buffers_to_string(buffer.data());
          } else {
            frame.kind = ReceivedFrame::Kind::binary;
          }
          const bool ended = frame.kind == ReceivedFrame::Kind::ended;
          // The holder runs on this executor, so it looks only once the send below is waiting.
          if (self->on_frame) self->on_frame();
          const error_code no_error;
          auto [send_error] = co_await self->inbox.async_send(no_error, std::move(frame), kTuple);
          if (send_error || ended) co_return;
        }
      },
      asio::detached);
}

void ClientSocket::drop() {
  inbox.close();
  error_code ignored;
  auto& socket = ws.next_layer().tcp().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void ClientSocket::watch_send() {
  if (send_watch_armed) return;
  send_watch_armed = true;
  send_watch.expires_at(send_deadline);
  send_watch.async_wait([self = shared_from_this()](error_code) {
    self->send_watch_armed = false;
    if (!self->sending) return;
    if (Clock::now() < self->send_deadline) {
      // The send in flight began after the one the timer was armed for.
      self->watch_send();
      return;
    }
    self->ws.next_layer().outbox().abandon();
  });
}

namespace {

template <class Message>
bool queue_message(ClientSocket& socket, const Message& message) {
  socket.encoded.clear();
  append_server_message(socket.encoded, message);
  socket.ws.text(true);
  error_code error;
  // Into the outbox only (see upgraded_stream.hpp): the WebSocket layer frames the message.
  socket.ws.write(asio::buffer(socket.encoded), error);
  return !error;
}

}  // namespace

bool queue_server_message(ClientSocket& socket, const ServerMessage& message) {
  return queue_message(socket, message);
}

bool queue_server_message(ClientSocket& socket, const InfoMessage& message) {
  return queue_message(socket, message);
}

asio::awaitable<bool> send_queued(ClientSocket& socket) {
  Outbox& outbox = socket.ws.next_layer().outbox();
  if (outbox.send()) co_return true;
  if (outbox.failure()) co_return false;
  socket.send_deadline = ClientSocket::Clock::now() + kSendTimeout;
  socket.sending = true;
  socket.watch_send();
  auto [error] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
      [&outbox](auto handler) { outbox.when_written(std::move(handler)); }, kTuple);
  socket.sending = false;
  co_return !error;
}

asio::awaitable<bool> send_server_message(ClientSocket& socket, const ServerMessage& message) {
  if (!queue_server_message(socket, message)) co_return false;
  co_return co_await send_queued(socket);
}

asio::awaitable<void> close_client_socket(ClientSocket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.executor, kCloseTimeout);
  const websocket::close_reason no_reason{};
  (void)co_await (socket.ws.async_close(no_reason, kTuple) || timer.async_wait(kTuple));
}

namespace {

enum class AuthOutcome { stopping, failed, authenticated };

// Waits for the first frame, the time limit or the stop signal, and judges the first frame.
asio::awaitable<AuthOutcome> authenticate(ClientSocket& socket, const SocketHandles& handles,
                                          std::string_view origin) {
  async::ShutdownWatch& shutdown = *handles.shutdown;
  if (shutdown.is_set()) co_return AuthOutcome::stopping;
  const auto seconds = handles.config->limits.authentication_timeout_seconds;
  // Clamped far beyond any sane setting so the instant cannot overflow.
  const auto wait = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kLongestWaitSeconds)));
  asio::steady_timer limit(socket.executor, wait);
  // A Ping or Pong before the first message ends the wait like the time limit does.
  socket.control_wakeup = &limit;
  auto [order, stop_error, receive_error, frame, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(socket.executor, shutdown.wait_set(), asio::deferred),
          socket.inbox.async_receive(asio::deferred), limit.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  socket.control_wakeup = nullptr;
  (void)stop_error;
  (void)timer_error;
  const bool stopping = shutdown.is_set();
  const bool have_frame = !receive_error;
  // Both ready: a fair choice between them.
  if (stopping && (!have_frame || socket.choice.below(2) == 0)) co_return AuthOutcome::stopping;
  if (!have_frame || frame.kind != ReceivedFrame::Kind::text || frame.control_frames_before != 0) {
    co_return AuthOutcome::failed;
  }
  socket.last_client_frame = ClientSocket::Clock::now();
  auto message = parse_client_message(frame.text);
  if (!message) co_return AuthOutcome::failed;
  const auto* authenticate = std::get_if<Authenticate>(&*message);
  if (authenticate == nullptr) co_return AuthOutcome::failed;
  if (!frame::redeem_ticket(*handles.tickets, authenticate->ticket, origin,
                            frame::TicketClock::now())) {
    co_return AuthOutcome::failed;
  }
  co_return AuthOutcome::authenticated;
}

}  // namespace

asio::awaitable<void> websocket_connection_task(std::shared_ptr<ClientSocket> socket,
                                                frame::Request request, frame::Response answer,
                                                SocketHandles handles, std::string origin,
                                                async::SemaphorePermit slot) {
  if (co_await socket->take_over(std::move(request), answer)) {
    socket->start_reader();
    switch (co_await authenticate(*socket, handles, origin)) {
      case AuthOutcome::stopping:
        break;
      case AuthOutcome::failed: {
        const ServerMessage refusal =
            ErrorMessage{errors::kUnauthorized, std::string(kTicketRequired)};
        (void)co_await send_server_message(*socket, refusal);
        co_await close_client_socket(*socket);
        break;
      }
      case AuthOutcome::authenticated: {
        const ServerMessage ready = ReadyMessage{};
        if (co_await send_server_message(*socket, ready)) {
          co_await run_engine_session(*socket, handles);
        }
        break;
      }
    }
  }
  socket->drop();
  slot.release();
}

void start_websocket_connection(beast::tcp_stream stream, beast::flat_buffer leftover,
                                frame::Request request, frame::Response answer,
                                SocketHandles handles, std::string origin,
                                async::SemaphorePermit slot) {
  // Without the system's random generator the connection's waits cannot be fair: it is dropped
  // unserved, like one whose upgrade fails.
  auto choice = text::FairChoice::seeded();
  if (!choice) return;
  auto executor = async::serial_executor(stream.get_executor());
  const auto max_bytes = handles.config->limits.max_request_bytes;
  auto socket = std::make_shared<ClientSocket>(executor, std::move(stream), std::move(leftover),
                                               max_bytes, *choice);
  asio::co_spawn(executor,
                 websocket_connection_task(std::move(socket), std::move(request), std::move(answer),
                                           std::move(handles), std::move(origin), std::move(slot)),
                 [](const std::exception_ptr&) {
                   // Nothing escapes the task by design; a connection that fails ends alone.
                 });
}

}  // namespace pellucor::engine::routes
