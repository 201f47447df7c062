// Polling waits for tests (see wait.hpp).
#include "support/wait.hpp"

#include <thread>

namespace pellucor::test {

// With a zero deadline the loop never runs and `done` is asked exactly once, after the loop.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace pellucor::test
