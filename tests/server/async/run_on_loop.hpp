// The async tests' loop: a coroutine run to its end on an io_context of the test's own thread,
// marked as run by one thread (a serial executor, as the service's waits require).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "async/serial_executor.hpp"

namespace pellucor::async {

// Runs the coroutine `body()` to its end; rethrows what escaped it.
template <typename Body>
void run_on_loop(Body body) {
  boost::asio::io_context io;
  mark_one_thread(io);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pellucor::async
