// Executors whose handlers never run at the same time. A coroutine that races awaitables (`||`,
// `&&`, a parallel group) must run on one: the race's winner cancels the losers from its own
// thread, and Asio's cancellation slots are not safe against an operation that completes at the
// same moment on another thread. A strand gives that on a runtime of several threads, at the
// price of one more hand-over for every completion; an io_context that one thread runs gives it
// already.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace pellucor::async {

// Records that one thread alone runs `context` for its whole life.
void mark_one_thread(boost::asio::execution_context& context);

// Whether `executor` belongs to a context marked by `mark_one_thread`.
[[nodiscard]] bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

// Whether `executor` runs one handler at a time: a strand, or a context marked as above.
[[nodiscard]] bool runs_serially(const boost::asio::any_io_executor& executor);

// Whether the calling thread is running a handler of `executor`, for the checks of code that
// must run there: true for a strand or an io_context whose handler runs on this thread, and for
// any other kind of executor, which cannot be asked.
[[nodiscard]] bool running_in_this_thread(const boost::asio::any_io_executor& executor);

// `executor` itself when it runs serially; else a new strand on it.
[[nodiscard]] boost::asio::any_io_executor serial_executor(
    const boost::asio::any_io_executor& executor);

}  // namespace pellucor::async
