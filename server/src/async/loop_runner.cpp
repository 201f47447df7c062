// The loop runner (see loop_runner.hpp).
#include "async/loop_runner.hpp"

#include <exception>

namespace pellucor::async {

// The exception is rethrown only to read its text. The handler's answer is ignored, because the
// task has already ended and there is no loop to leave.
void report_task_end(const std::exception_ptr& exception, const EscapeHandler& on_escape) noexcept {
  if (!exception || !on_escape) return;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    (void)on_escape(error.what());
  } catch (...) {
    (void)on_escape(kUnknownException);
  }
}

// run() returns normally only once out of work or stopped. After an escape answered with go_on,
// the loop calls run() again and the queued handlers carry on.
void run_loop(boost::asio::io_context& context, const EscapeHandler& on_escape) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      if (!on_escape) throw;
      if (on_escape(error.what()) == AfterEscape::end) return;
    } catch (...) {
      if (!on_escape) throw;
      if (on_escape(kUnknownException) == AfterEscape::end) return;
    }
  }
}

}  // namespace pellucor::async
