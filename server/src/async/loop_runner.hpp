// Running an io_context on a thread of the service, and what an exception that escapes one of its
// handlers means.
//
// Such an exception comes from Asio's own completion code as often as from ours: a memory
// allocation that fails when a socket is accepted, a strand dispatches or a cancellation posts
// its completion. The coroutine that waited there is then destroyed without a trace. Whoever owns
// the loop decides what that costs: a connection loop serves one connection per task, so it
// drops that one and goes on; the main loop and the pools run tasks the whole service needs (the
// accept loop, the main select, the import queue, the explorer worker), so the run ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <string_view>

namespace pellucor::async {

// What a loop does after an exception escaped one of its handlers.
enum class AfterEscape {
  go_on,  // run the loop again: only the task of that handler is lost
  end,    // the thread leaves the loop
};

// Called on the loop's thread, inside the catch, with the escaped exception's text; it must not
// throw.
using EscapeHandler = std::function<AfterEscape(std::string_view what)>;

// The text an exception that is not a std::exception is told by.
inline constexpr std::string_view kUnknownException = "unknown exception";

// The end of a task the service needs, as co_spawn's completion reports it: an exception that
// ended the task goes to `on_escape` as one that escaped a loop would (without a handler it is
// dropped, as a detached task's is).
void report_task_end(const std::exception_ptr& exception, const EscapeHandler& on_escape) noexcept;

// Runs `context` on the calling thread until it runs out of work or is stopped, handing every
// exception that escapes a handler to `on_escape`. Without a handler an escape ends the process
// (std::terminate), as it would on a bare thread.
void run_loop(boost::asio::io_context& context, const EscapeHandler& on_escape);

}  // namespace pellucor::async
