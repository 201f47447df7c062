// The WebSocket connection task of the engine road: it takes over the upgraded connection,
// authenticates it with a one-time ticket carried by the first frame, announces `ready` and
// runs the engine session until the connection ends. Also the client socket that the task and
// the session share: one reader per connection that reads the next frame only once the
// previous one has been taken, messages queued and sent together, each send bounded by one
// second, and a bounded Close.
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
#include "frame/http.hpp"
#include "routes/engine/socket_handles.hpp"
#include "routes/engine/upgraded_stream.hpp"
#include "text/ids.hpp"

namespace pellucor::engine::routes {

inline constexpr std::string_view kTicketRequired = "Valid connection ticket required";
inline constexpr std::chrono::seconds kSendTimeout{1};
inline constexpr std::chrono::seconds kCloseTimeout{1};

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

  // Abandons a send that is still in flight one second after it began (see `send_queued`).
  void watch_send();

  // The message being encoded; kept for its capacity.
  std::string encoded;

  // One timer serves every send that waits: armed when such a send starts while it is idle,
  // and at its expiry re-armed only while a send is still in flight. Sends that the socket takes
  // at once (nearly all) need no timer at all.
  boost::asio::steady_timer send_watch;
  bool send_watch_armed = false;
  bool sending = false;
  Clock::time_point send_deadline;
};

// Queues one message as a text frame; false once the connection can no longer be written to.
[[nodiscard]] bool queue_server_message(ClientSocket& socket, const ServerMessage& message);
[[nodiscard]] bool queue_server_message(ClientSocket& socket, const InfoMessage& message);
// Sends every queued frame, in one system call when the socket takes them all; true when they
// were all written within one second.
[[nodiscard]] boost::asio::awaitable<bool> send_queued(ClientSocket& socket);
// Queues one message and sends it with everything queued before it.
[[nodiscard]] boost::asio::awaitable<bool> send_server_message(ClientSocket& socket,
                                                               const ServerMessage& message);
// A Close frame without status code or reason, waiting at most one second; outcome ignored.
boost::asio::awaitable<void> close_client_socket(ClientSocket& socket);

// The connection's task; holds `slot` until it returns. `answer` is the 101 answer as the HTTP
// layers made it, not yet written.
boost::asio::awaitable<void> websocket_connection_task(std::shared_ptr<ClientSocket> socket,
                                                       frame::Request request,
                                                       frame::Response answer,
                                                       SocketHandles handles, std::string origin,
                                                       async::SemaphorePermit slot);

// Starts the task on a serial executor of its own, detached from the HTTP connection that
// upgraded.
void start_websocket_connection(boost::beast::tcp_stream stream, boost::beast::flat_buffer leftover,
                                frame::Request request, frame::Response answer,
                                SocketHandles handles, std::string origin,
                                async::SemaphorePermit slot);

}  // namespace pellucor::engine::routes
