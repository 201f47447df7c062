// The service's pools of threads for blocking work (SQLite, file copies, hashing, tablebase
// probes, archive extraction, short file work), in place of Asio's thread_pool for three things
// that one lacks:
// - a thread that cannot be made (memory, a process limit) leaves the pool on the threads it
//   has, where thread_pool's constructor waits for ever for the thread that never started;
// - an exception that escapes a handler goes to the owner's handler (loop_runner.hpp: the
//   serving run ends itself), where a thread_pool thread ends the process with std::terminate;
// - the end of the threads can be awaited, so that the stop waits, within its deadline, for the
//   work that requests gave up on and that still writes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/loop_runner.hpp"
#include "async/shutdown_watch.hpp"

namespace pellucor::async {

class WorkerPool {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Starts up to `threads` threads (one at least); fails with the system's text when not even
  // one could be made. Every escape goes to `on_escape` on the thread it left (without one it
  // ends the process); a thread that it ends leaves the pool for good.
  [[nodiscard]] static std::expected<std::shared_ptr<WorkerPool>, std::string> start(
      unsigned threads, EscapeHandler on_escape = {});
  // Stops and joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] executor_type get_executor() noexcept { return context_.get_executor(); }
  [[nodiscard]] std::size_t thread_count() const noexcept { return threads_.size(); }

  // The threads leave as soon as the handlers they run have returned; work not started by then
  // stays unrun and is destroyed with the pool. Safe from any thread.
  void stop();
  // Waits for every thread to end (after `stop`); called on a thread of the pool, it leaves that
  // one to end by itself.
  void join();
  // Completes once every thread has ended; awaited on a serial executor.
  [[nodiscard]] boost::asio::awaitable<void> wait_ended();

 private:
  explicit WorkerPool(EscapeHandler on_escape);
  void run_thread();

  boost::asio::io_context context_;
  // Keeps the threads in their loop while the pool has nothing to do.
  boost::asio::executor_work_guard<executor_type> work_;
  EscapeHandler on_escape_;
  std::vector<std::thread> threads_;
  // The threads still inside their loop, and one more while `start` is making them.
  std::atomic<std::size_t> running_{1};
  std::shared_ptr<ShutdownWatch> ended_ = ShutdownWatch::create();
};

}  // namespace pellucor::async
