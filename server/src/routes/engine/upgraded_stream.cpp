// The outbox of an engine WebSocket (see upgraded_stream.hpp).
#include "routes/engine/upgraded_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "text/ascii.hpp"

namespace pellucor::engine::routes {

namespace asio = boost::asio;
using boost::system::error_code;

bool finish_answer_head(std::string& bytes) {
  constexpr std::string_view kLineEnd = "\r\n";
  constexpr std::string_view kServerField = "server:";
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  // The field lines lie between the status line and the empty line; the body stays as it is.
  std::size_t line = bytes.find(kLineEnd) + kLineEnd.size();
  std::size_t fields_end = head_end + kLineEnd.size();
  while (line < fields_end) {
    const std::size_t next = bytes.find(kLineEnd, line) + kLineEnd.size();
    const std::string_view field(bytes.data() + line, next - line);
    if (text::iequals_ascii(field.substr(0, kServerField.size()), kServerField)) {
      bytes.erase(line, next - line);
      fields_end -= next - line;
    } else {
      line = next;
    }
  }
  return true;
}

Outbox::Outbox(asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(&socket, socket.get_executor())) {
  // Writes that the socket cannot take at once report it instead of waiting; the rest of the
  // connection's operations are asynchronous and do not mind.
  error_code ignored;
  socket.non_blocking(true, ignored);
}

Outbox::~Outbox() { state_->socket = nullptr; }

bool Outbox::send() {
  send(state_);
  return state_->written_end == state_->queued_end && !state_->failed;
}

void Outbox::send(const std::shared_ptr<State>& state) {
  if (state->write_in_flight || state->failed || state->queued.empty()) return;
  if (state->socket == nullptr) return;
  error_code error;
  const std::size_t written = state->socket->write_some(asio::buffer(state->queued), error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    state->failed = error;
    complete_waiters(*state);
    return;
  }
  state->queued.erase(0, written);
  state->written_end += written;
  if (!state->queued.empty()) write_rest(state);
  complete_waiters(*state);
}

// The bytes the socket did not take at once, and whatever is queued meanwhile, by asynchronous
// writes one after the other.
void Outbox::write_rest(const std::shared_ptr<State>& state) {
  state->writing.clear();
  state->writing.swap(state->queued);
  state->write_in_flight = true;
  asio::async_write(*state->socket, asio::buffer(state->writing),
                    asio::bind_cancellation_slot(
                        state->abandon.slot(), [state](error_code error, std::size_t written) {
                          state->write_in_flight = false;
                          state->written_end += written;
                          if (error) {
                            state->failed = error;
                          } else if (!state->queued.empty() && state->socket != nullptr) {
                            write_rest(state);
                          }
                          complete_waiters(*state);
                        }));
}

void Outbox::complete_waiters(State& state) {
  while (!state.waiters.empty() &&
         (state.failed || state.waiters.front().until <= state.written_end)) {
    Completion done = std::move(state.waiters.front().done);
    state.waiters.pop_front();
    // Posted to the connection's executor; the handler then runs on its own, as it asks.
    asio::post(state.executor, asio::append(std::move(done), state.failed));
  }
}

void Outbox::when_written(Completion done) {
  state_->waiters.push_back(Waiter{state_->queued_end, std::move(done)});
  complete_waiters(*state_);
}

void Outbox::abandon() { state_->abandon.emit(asio::cancellation_type::terminal); }

UpgradedStream::UpgradedStream(boost::beast::tcp_stream stream, boost::beast::flat_buffer leftover)
    : stream_(std::move(stream)), leftover_(std::move(leftover)), outbox_(stream_.socket()) {}

void teardown(boost::beast::role_type role, UpgradedStream& stream, error_code& error) {
  using boost::beast::teardown;
  teardown(role, stream.tcp(), error);
}

}  // namespace pellucor::engine::routes
