// The loops' threads: started at construction, ended by `stop`.
#include "serving/connection_loops.hpp"

#include <algorithm>
#include <system_error>

#include "async/serial_executor.hpp"
#include "platform/descriptors.hpp"

namespace pellucor::serving {

void run_io_loop(boost::asio::io_context& context) {
  const platform::IoLoopThread io_loop;
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

ConnectionLoops::ConnectionLoops(unsigned count) {
  count = std::max(1U, count);
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    auto* context = &loop->context;
    // A connection placed here needs no strand (see serial_executor.hpp).
    async::mark_one_thread(*context);
    try {
      loop->thread = std::thread([context] { run_io_loop(*context); });
    } catch (const std::system_error&) {
      // No thread to spare (memory, a process limit): the loops already running take the
      // connections; without any, the start fails.
      if (loops_.empty()) throw;
      break;
    }
    loops_.push_back(std::move(loop));
  }
}

ConnectionLoops::~ConnectionLoops() { stop(); }

boost::asio::any_io_executor ConnectionLoops::next() {
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->context.get_executor();
}

void ConnectionLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace pellucor::serving
