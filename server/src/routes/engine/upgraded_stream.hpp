// The upgraded TCP connection of an engine WebSocket as the WebSocket layer sees it. Reading
// gives first the bytes the HTTP reader had buffered beyond the upgrade request, then the
// connection. Writing goes through one queue, so that bytes leave in the order they were
// written: the frames the session writes (synchronously, into the queue only) and the frames the
// WebSocket layer writes by itself (the 101 answer, Pongs, Close). The session then sends
// everything queued with one system call per wake-up, however many frames it wrote; only what
// the socket does not take at once waits for an asynchronous write. The first bytes written, the
// head of the handshake answer, are held until the head is whole and leave without the field
// the WebSocket layer adds by itself, which names the library and its version: no answer of
// the service carries a `Server` field.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace pellucor::engine::routes {

// Whether `bytes` (an HTTP answer as written so far) hold the whole head; when they do, the
// `Server` fields are taken out of it.
[[nodiscard]] bool finish_answer_head(std::string& bytes);

// The bytes on their way to the client. All of it runs on the connection's serial executor.
class Outbox {
 public:
  using Completion = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit Outbox(boost::asio::ip::tcp::socket& socket);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // The socket goes with the outbox: an asynchronous write that completes later touches
  // nothing of it.
  ~Outbox();

  template <class ConstBuffers>
  void append(const ConstBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer piece(*it);
      state_->queued.append(static_cast<const char*>(piece.data()), piece.size());
      state_->queued_end += piece.size();
    }
  }

  // Hands what is queued to the socket: at once as far as it takes it, the rest by an
  // asynchronous write. True when every byte queued so far has been written.
  bool send();
  // Calls `done` (never from inside this call) once every byte queued so far has been written,
  // or with the error that ended the sending.
  void when_written(Completion done);
  // Abandons the asynchronous write in flight; its bytes and every later one fail.
  void abandon();
  // The error that ended the sending, if any.
  [[nodiscard]] boost::system::error_code failure() const { return state_->failed; }
  // Whether every byte queued so far has been written.
  [[nodiscard]] bool written() const { return state_->written_end == state_->queued_end; }

 private:
  struct Waiter {
    std::uint64_t until;  // written once this many bytes have been written in all
    Completion done;
  };
  struct State {
    State(boost::asio::ip::tcp::socket* socket_in, boost::asio::any_io_executor executor_in)
        : socket(socket_in), executor(std::move(executor_in)) {}

    boost::asio::ip::tcp::socket* socket;  // null once the outbox is gone
    boost::asio::any_io_executor executor;
    std::string queued;   // not yet handed to the socket
    std::string writing;  // handed to the asynchronous write in flight
    bool write_in_flight = false;
    std::uint64_t queued_end = 0;   // bytes queued in all
    std::uint64_t written_end = 0;  // bytes written in all
    boost::system::error_code failed;
    std::deque<Waiter> waiters;
    boost::asio::cancellation_signal abandon;
  };
  static void send(const std::shared_ptr<State>& state);
  static void write_rest(const std::shared_ptr<State>& state);
  static void complete_waiters(State& state);

  // Shared with the asynchronous write in flight, which may complete after the outbox is gone.
  std::shared_ptr<State> state_;
};

class UpgradedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  UpgradedStream(boost::beast::tcp_stream stream, boost::beast::flat_buffer leftover);
  UpgradedStream(UpgradedStream&&) = delete;

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  boost::beast::tcp_stream& tcp() { return stream_; }
  Outbox& outbox() { return outbox_; }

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
          boost::asio::post(
              stream_.get_executor(),
              boost::asio::append(std::move(handler), boost::system::error_code{}, count));
        },
        token, buffers);
  }

  // The WebSocket layer's own frames: after everything queued before them, sent at once.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          const std::size_t size = boost::asio::buffer_size(data);
          if (answer_head_) {
            for (auto it = boost::asio::buffer_sequence_begin(data);
                 it != boost::asio::buffer_sequence_end(data); ++it) {
              const boost::asio::const_buffer piece(*it);
              answer_head_->append(static_cast<const char*>(piece.data()), piece.size());
            }
            if (!finish_answer_head(*answer_head_)) {
              boost::asio::post(
                  stream_.get_executor(),
                  boost::asio::append(std::move(handler), boost::system::error_code{}, size));
              return;
            }
            outbox_.append(boost::asio::buffer(*answer_head_));
            answer_head_.reset();
          } else {
            outbox_.append(data);
          }
          (void)outbox_.send();
          outbox_.when_written(
              [handler = std::move(handler), size](boost::system::error_code error) mutable {
                std::move(handler)(error, error ? 0 : size);
              });
        },
        token, buffers);
  }

  // The session's frames, which the WebSocket layer writes synchronously: queued only, until
  // the session sends them.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    error = outbox_.failure();
    if (error) return 0;
    outbox_.append(buffers);
    return boost::asio::buffer_size(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t written = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return written;
  }

  // Never used: the connection reads asynchronously only. Declared because the WebSocket layer
  // asks a stream it writes to synchronously to read synchronously as well.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code& error) {
    error = boost::asio::error::operation_not_supported;
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t read = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return read;
  }

 private:
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer leftover_;
  Outbox outbox_;
  // The handshake answer written so far, until its head is whole.
  std::optional<std::string> answer_head_{std::in_place};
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

}  // namespace pellucor::engine::routes
