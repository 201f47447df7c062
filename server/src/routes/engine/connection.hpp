// The WebSocket connection task of the engine road: it takes over the upgraded connection,
// authenticates it with a one-time ticket carried by the first frame, announces `ready` and
// runs the engine session until the connection ends. Also the client socket that the task and
// the session share: one reader per connection that reads the next frame only once the
// previous one has been taken, sends bounded by one second, and a bounded Close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/semaphore.hpp"
#include "engine/protocol.hpp"
#include "frame/app_state.hpp"
#include "frame/http.hpp"
#include "text/ids.hpp"

namespace pellucor::engine {

inline constexpr std::string_view kTicketRequired = "Valid connection ticket required";
inline constexpr std::chrono::seconds kSendTimeout{1};
inline constexpr std::chrono::seconds kCloseTimeout{1};

// The upgraded TCP connection as the WebSocket sees it: bytes the HTTP reader had buffered
// beyond the request are read first, then the connection itself.
class UpgradedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  UpgradedStream(boost::beast::tcp_stream stream, boost::beast::flat_buffer leftover)
      : stream_(std::move(stream)), leftover_(std::move(leftover)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  boost::beast::tcp_stream& tcp() { return stream_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) {
          if (leftover_.size() == 0) {
            stream_.async_read_some(target, std::move(handler));
            return;
          }
          const std::size_t count = boost::asio::buffer_copy(target, leftover_.data());
          leftover_.consume(count);
          auto executor = boost::asio::get_associated_executor(handler, stream_.get_executor());
          boost::asio::post(executor, [handler = std::move(handler), count]() mutable {
            std::move(handler)(boost::system::error_code{}, count);
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer leftover_;
};

void teardown(boost::beast::role_type role, UpgradedStream& stream,
              boost::system::error_code& error);

template <class Handler>
void async_teardown(boost::beast::role_type role, UpgradedStream& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.tcp(), std::forward<Handler>(handler));
}

// Lets the WebSocket close the connection on failures.
inline void beast_close_socket(UpgradedStream& stream) { stream.tcp().close(); }

using WebSocket = boost::beast::websocket::stream<UpgradedStream>;

// One frame as the reader took it: a text or binary message, or the end of the stream (a
// Close frame, a receive error, a message over the size limit).
struct ReceivedFrame {
  enum class Kind { text, binary, ended };
  Kind kind = Kind::ended;
  std::string text;
  // Ping and Pong frames seen before this frame was complete (counted since the start).
  std::uint64_t control_frames_before = 0;
};

using FrameChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, ReceivedFrame)>;

// The server side of one engine WebSocket. All of it runs on the connection's serial executor
// (see serial_executor.hpp).
class ClientSocket : public std::enable_shared_from_this<ClientSocket> {
 public:
  using Clock = std::chrono::steady_clock;

  ClientSocket(boost::asio::any_io_executor executor, boost::beast::tcp_stream stream,
               boost::beast::flat_buffer leftover, std::uint64_t max_message_bytes,
               text::FairChoice choice);

  // Completes the WebSocket takeover: writes the 101 answer to `request`, carrying the header
  // fields of `answer` that the handshake does not decide itself; false when it fails.
  [[nodiscard]] boost::asio::awaitable<bool> take_over(frame::Request request,
                                                       const frame::Response& answer);
  // Starts the one reader; frames then wait in `inbox` one at a time.
  void start_reader();
  // Drops the connection: no frame is sent, the reader ends.
  void drop();

  // Runs every task of the connection and its engine, one handler at a time.
  boost::asio::any_io_executor executor;
  WebSocket ws;
  // The largest message (and so frame) taken from the client.
  std::uint64_t max_message_bytes;
  // Capacity 0: the reader reads on only after the receiver has taken a frame.
  FrameChannel inbox;
  // The last text, Ping or Pong frame from the client.
  Clock::time_point last_client_frame;
  std::uint64_t control_frames = 0;
  // Cancelled at every Ping or Pong frame, for a wait that must wake on one.
  boost::asio::steady_timer* control_wakeup = nullptr;
  // Called when a frame waits in `inbox`, for a holder that waits for several things at once
  // and takes frames with try_receive.
  std::function<void()> on_frame;
  // Which of the sources that are ready together the connection's waits look at first.
  text::FairChoice choice;

  // Abandons a send that is still in flight one second after it began (see `send_server_message`).
  void watch_send();

  // One timer serves every send: armed when a send starts while it is idle, and at its expiry
  // re-armed only while a send is still in flight. A run of quick sends so costs no timer work
  // per message, where a timer per send cost two system calls and a wake-up of another thread.
  boost::asio::steady_timer send_watch;
  bool send_watch_armed = false;
  bool sending = false;
  Clock::time_point send_deadline;
  boost::asio::cancellation_signal send_abandon;
};

// Sends one message as a text frame within one second; false on failure or time-out.
[[nodiscard]] boost::asio::awaitable<bool> send_server_message(ClientSocket& socket,
                                                               const ServerMessage& message);
// A Close frame without status code or reason, waiting at most one second; outcome ignored.
boost::asio::awaitable<void> close_client_socket(ClientSocket& socket);

// The connection's task; holds `slot` until it returns. `answer` is the 101 answer as the HTTP
// layers made it, not yet written.
boost::asio::awaitable<void> websocket_connection_task(std::shared_ptr<ClientSocket> socket,
                                                       frame::Request request,
                                                       frame::Response answer,
                                                       frame::AppState state, std::string origin,
                                                       async::SemaphorePermit slot);

// Starts the task on a serial executor of its own, detached from the HTTP connection that
// upgraded.
void start_websocket_connection(boost::beast::tcp_stream stream, boost::beast::flat_buffer leftover,
                                frame::Request request, frame::Response answer,
                                frame::AppState state, std::string origin,
                                async::SemaphorePermit slot);

}  // namespace pellucor::engine
