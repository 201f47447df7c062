// The worker pool (see worker_pool.hpp).
#include "async/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

#include "async/shutdown_watch.hpp"

namespace pellucor::async {

namespace {

// An io_context whose work not started can be destroyed while the context itself stays: the
// executors that others keep of it remain valid objects. Its queue is emptied without its lock:
// only once the gate is closed and no post is on its way in.
class PoolContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void drop_pending_work() { shutdown(); }
};

}  // namespace

void PostGate::wait_for_posts_in_flight() const noexcept {
  // A post in flight is a few instructions and a short lock away from leaving.
  while (posts_.load(std::memory_order_acquire) != kClosed) std::this_thread::yield();
}

struct WorkerPool::State {
  explicit State(EscapeHandler handler) : on_escape(std::move(handler)) {}
  // After a join on a thread of the pool, the context's destruction empties the queue, on the
  // last thread: a post that passed the gate before the join must be in by then.
  ~State() {
    gate.close();
    gate.wait_for_posts_in_flight();
  }

  void run_thread() {
    run_loop(context, on_escape);
    if (running.fetch_sub(1) == 1) ended->set();
  }

  // Before the context, which it outlives: the work the context's destruction drops may post to
  // this very pool on its way out (a permit given back wakes a waiter here), and finds it closed.
  PostGate gate;
  PoolContext context;
  // Keeps the threads in their loop while the pool has nothing to do.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  EscapeHandler on_escape;
  // The threads still inside their loop, and one more while `start` is making them.
  std::atomic<std::size_t> running{1};
  std::shared_ptr<ShutdownWatch> ended = ShutdownWatch::create();
};

WorkerPool::WorkerPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::shared_ptr<WorkerPool>, std::string> WorkerPool::start(unsigned threads,
                                                                          EscapeHandler on_escape) {
  threads = std::max(1U, threads);
  std::shared_ptr<WorkerPool> pool;
  try {
    pool.reset(new WorkerPool(std::make_shared<State>(std::move(on_escape))));
    pool->threads_.reserve(threads);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  const auto& state = pool->state_;
  std::string failure;
  for (unsigned i = 0; i < threads; ++i) {
    state->running.fetch_add(1);
    try {
      pool->threads_.emplace_back([state] { state->run_thread(); });
    } catch (const std::exception& error) {
      // No thread to spare: the pool runs on those it has.
      state->running.fetch_sub(1);
      failure = error.what();
      break;
    }
  }
  // The starter's own count: the pool cannot count as ended while its threads are being made.
  if (state->running.fetch_sub(1) == 1) state->ended->set();
  if (pool->threads_.empty()) return std::unexpected(std::move(failure));
  return pool;
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

WorkerPool::executor_type WorkerPool::get_executor() noexcept {
  return {state_->context.get_executor(), state_->gate};
}

void WorkerPool::stop() { state_->context.stop(); }

void WorkerPool::join() {
  bool on_own_thread = false;
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      on_own_thread = true;
      thread.detach();
    } else {
      thread.join();
    }
  }
  state_->gate.close();
  // This thread is still inside a handler of the context: what was never started goes with the
  // context, once the thread has left it.
  if (on_own_thread) return;
  state_->gate.wait_for_posts_in_flight();
  state_->context.drop_pending_work();
}

boost::asio::awaitable<void> WorkerPool::wait_ended() { return state_->ended->wait_set(); }

}  // namespace pellucor::async
