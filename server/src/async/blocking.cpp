// The hand-over behind `run_blocking` and the archive's job runner (see blocking.hpp).
#include "async/blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <mutex>

#include "async/serial_executor.hpp"

namespace pellucor::async {

namespace asio = boost::asio;

namespace {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the work and its waiter share. The waiter alone owns the channel (an object of the
// waiter's executor); the work reaches it only through a weak reference, so work that outlives
// its waiter never keeps an I/O object of the waiter's loop alive.
struct Cell {
  // Records the end once and wakes the waiter, if it still waits.
  void finish(HandOverEnd how) {
    std::shared_ptr<WakeChannel> channel;
    {
      std::lock_guard lock(mutex);
      if (end) return;
      end = how;
      channel = wake.lock();
    }
    if (channel) (void)channel->try_send(boost::system::error_code{});
  }
  std::mutex mutex;
  std::optional<HandOverEnd> end;
  std::weak_ptr<WakeChannel> wake;
};

// Owns the work on its way through the pool; a pool that destroys it unrun reports `dropped`.
class PostedWork {
 public:
  PostedWork(std::shared_ptr<Cell> cell, std::move_only_function<void() noexcept> work)
      : cell_(std::move(cell)), work_(std::move(work)) {}
  PostedWork(PostedWork&&) noexcept = default;
  PostedWork(const PostedWork&) = delete;
  PostedWork& operator=(const PostedWork&) = delete;
  PostedWork& operator=(PostedWork&&) = delete;
  ~PostedWork() {
    if (cell_) cell_->finish(HandOverEnd::dropped);
  }
  void operator()() {
    work_();
    // What the work captured goes before the waiter wakes: a permit it held is free by then.
    work_ = nullptr;
    std::exchange(cell_, nullptr)->finish(HandOverEnd::ran);
  }

 private:
  std::shared_ptr<Cell> cell_;
  std::move_only_function<void() noexcept> work_;
};

}  // namespace

asio::awaitable<HandOverEnd> hand_over(asio::any_io_executor pool,
                                       std::move_only_function<void() noexcept> work) {
  const auto executor = co_await asio::this_coro::executor;
  assert(runs_serially(executor) && "a hand-over is awaited on a serial executor");
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  auto cell = std::make_shared<Cell>();
  cell->wake = wake;
  asio::post(pool, PostedWork(cell, std::move(work)));
  try {
    (void)co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait began.
  }
  std::lock_guard lock(cell->mutex);
  co_return cell->end.value_or(HandOverEnd::abandoned);
}

void throw_abandoned() {
  throw boost::system::system_error(asio::error::operation_aborted, "blocking work abandoned");
}

}  // namespace pellucor::async
