// The worker pool (see worker_pool.hpp).
#include "async/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace pellucor::async {

WorkerPool::WorkerPool(EscapeHandler on_escape)
    : work_(context_.get_executor()), on_escape_(std::move(on_escape)) {}

std::expected<std::shared_ptr<WorkerPool>, std::string> WorkerPool::start(unsigned threads,
                                                                          EscapeHandler on_escape) {
  std::shared_ptr<WorkerPool> pool(new WorkerPool(std::move(on_escape)));
  std::string failure;
  pool->threads_.reserve(std::max(1U, threads));
  for (unsigned i = 0; i < std::max(1U, threads); ++i) {
    pool->running_.fetch_add(1);
    try {
      pool->threads_.emplace_back([raw = pool.get()] { raw->run_thread(); });
    } catch (const std::exception& error) {
      // No thread to spare: the pool runs on those it has.
      pool->running_.fetch_sub(1);
      failure = error.what();
      break;
    }
  }
  // The starter's own count: the pool cannot count as ended while its threads are being made.
  if (pool->running_.fetch_sub(1) == 1) pool->ended_->set();
  if (pool->threads_.empty()) return std::unexpected(std::move(failure));
  return pool;
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

void WorkerPool::run_thread() {
  run_loop(context_, on_escape_);
  if (running_.fetch_sub(1) == 1) ended_->set();
}

void WorkerPool::stop() { context_.stop(); }

void WorkerPool::join() {
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // Work that held the last reference to its own pool destroys it from one of its threads,
    // which then ends by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

boost::asio::awaitable<void> WorkerPool::wait_ended() { return ended_->wait_set(); }

}  // namespace pellucor::async
