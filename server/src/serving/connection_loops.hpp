// Event loops of their own for the connections that outlive their HTTP request: an upgraded
// WebSocket with its engine. Each loop is one io_context run by one thread.
//
// An engine line crosses three tasks on its way to the client (the engine's reader, the session,
// the socket write). On the service's shared runtime every hand-over between them may wake
// another of its threads, and those wake-ups, not the work, were most of what a line cost. On a
// loop of one thread a hand-over is a queue push on the same thread. Connections are spread
// over the loops in turn, so sessions still run side by side on several processors.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "async/loop_runner.hpp"

namespace pellucor::serving {

// The line on standard error that tells of a connection that a connection loop lost to an escaped
// exception, followed by the exception's text.
inline constexpr std::string_view kConnectionLoopEscape =
    "A connection loop lost the connection it was serving: ";

// Runs `context` on the calling thread until it stops, as a loop thread that never waits for
// descriptor relief, with every exception that escapes a handler handed to `on_escape`.
void run_io_loop(boost::asio::io_context& context, const async::EscapeHandler& on_escape);

class ConnectionLoops {
 public:
  // Starts `count` loops (at least one; fewer when no thread can be made for the rest), each
  // idle until a connection is placed on it. A handler that throws there costs only the
  // connection it served: a line on standard error, and the loop serves the rest on.
  explicit ConnectionLoops(unsigned count);
  // Stops the loops if still running; what is still pending on them is destroyed here, so
  // everything that may hold an object of a loop must be gone first.
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // The executor of the next loop, in turn. Safe from any thread.
  [[nodiscard]] boost::asio::any_io_executor next();
  // Stops every loop and waits for its thread. Tasks still pending stay unrun until the object
  // is destroyed.
  void stop();

 private:
  struct Loop {
    // One thread runs it: hand-overs on it need neither a lock hand-off nor a wake-up.
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace pellucor::serving
