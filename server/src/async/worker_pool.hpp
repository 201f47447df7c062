// The service's pools of threads for blocking work (SQLite, file copies, hashing, tablebase
// probes, archive extraction, short file work), in place of Asio's thread_pool for three things
// that one lacks:
// - a thread that cannot be made (memory, a process limit) leaves the pool on the threads it
//   has, where thread_pool's constructor waits for ever for the thread that never started;
// - an exception that escapes a handler goes to the owner's handler (loop_runner.hpp: the
//   serving run ends itself), where a thread_pool thread ends the process with std::terminate;
// - the end of the threads can be awaited, so that the stop waits, within its deadline, for the
//   work that requests gave up on and that still writes.
// Its executors pass a gate that the join closes (pool_executor.hpp), so that no post races the
// destruction of the work that never started.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/loop_runner.hpp"
#include "async/pool_executor.hpp"

namespace pellucor::async {

class WorkerPool {
 public:
  // Its strands are `make_pool_strand(get_executor())`, or `serial_executor` of it.
  using executor_type = PoolLoopExecutor;

  // Starts up to `threads` threads (one at least); fails with the system's text when not even
  // one could be made. Every escape goes to `on_escape` on the thread it left (without one it
  // ends the process); a thread that it ends leaves the pool for good.
  [[nodiscard]] static std::expected<std::shared_ptr<WorkerPool>, std::string> start(
      unsigned threads, EscapeHandler on_escape = {});
  // Stops and joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] executor_type get_executor() noexcept;
  [[nodiscard]] std::size_t thread_count() const noexcept { return threads_.size(); }

  // The threads leave as soon as the handlers they run have returned; work not started by then
  // never runs. Safe from any thread.
  void stop();
  // Waits for every thread to end (after `stop`), then destroys the work that never started, and
  // with it whatever that work holds (a permit, a flag, a handle of this very pool); its waiters
  // learn that it was dropped. From the join on, what is posted to the pool is destroyed at once
  // on its poster's thread. Called on a thread of the pool (the work there held the last reference
  // to the pool), it leaves that thread to end by itself, and the work not started goes when the
  // last thread has. Not for two threads at once.
  void join();
  // Completes once every thread has ended; awaited on a serial executor. The last thread wakes
  // the wait on its way out, so the waiter's loop must outlive the pool's threads (join first).
  [[nodiscard]] boost::asio::awaitable<void> wait_ended();

 private:
  // What the threads use: theirs as much as the pool's, since a thread may outlive the pool
  // object (see `join`).
  struct State;

  explicit WorkerPool(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace pellucor::async
