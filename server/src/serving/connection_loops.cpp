// The loops' threads: started at construction, ended by `stop`.
#include "serving/connection_loops.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "async/serial_executor.hpp"
#include "platform/descriptors.hpp"

namespace pellucor::serving {

namespace {

async::AfterEscape drop_the_connection(std::string_view what) {
  // One write, without anything to allocate: the escape may be memory that ran out.
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kConnectionLoopEscape.size()),
               kConnectionLoopEscape.data(), static_cast<int>(what.size()), what.data());
  return async::AfterEscape::go_on;
}

}  // namespace

void run_io_loop(boost::asio::io_context& context, const async::EscapeHandler& on_escape) {
  const platform::IoLoopThread io_loop;
  async::run_loop(context, on_escape);
}

ConnectionLoops::ConnectionLoops(unsigned count) {
  count = std::max(1U, count);
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      auto loop = std::make_unique<Loop>();
      auto* context = &loop->context;
      // A connection placed here needs no strand (see serial_executor.hpp).
      async::mark_one_thread(*context);
      loop->thread = std::thread([context] { run_io_loop(*context, drop_the_connection); });
      loops_.push_back(std::move(loop));
    } catch (const std::exception&) {
      // No loop to spare (memory, a process limit): the loops already running take the
      // connections; without any, the start fails.
      if (loops_.empty()) throw;
      break;
    }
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
