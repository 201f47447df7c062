// Each waiter parks on a wake-up of its own (wake_slot.hpp), so `set` can wake them from any
// thread, and a waiter's guard unregisters it however its frame ends: woken, lost in an awaitable
// race, or destroyed unresumed with its loop.
#include "async/shutdown_watch.hpp"

#include <boost/asio/this_coro.hpp>
#include <cassert>

#include "async/serial_executor.hpp"
#include "async/wake_slot.hpp"

namespace pellucor::async {

namespace asio = boost::asio;

struct ShutdownWatch::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  WakeSlot wake;

  // Lives in the waiting frame, and keeps the watch as long.
  class Guard {
   public:
    Guard(std::shared_ptr<ShutdownWatch> watch, std::shared_ptr<Waiter> waiter)
        : watch_(std::move(watch)), waiter_(std::move(waiter)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      {
        std::lock_guard lock(watch_->mutex_);
        std::erase(watch_->waiters_, waiter_);
      }
      waiter_->wake.leave();
    }

   private:
    std::shared_ptr<ShutdownWatch> watch_;
    std::shared_ptr<Waiter> waiter_;
  };
};

std::shared_ptr<ShutdownWatch> ShutdownWatch::create() {
  return std::shared_ptr<ShutdownWatch>(new ShutdownWatch());
}

void ShutdownWatch::set() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    value_.store(true, std::memory_order_release);
    woken.swap(waiters_);
  }
  for (auto& waiter : woken) waiter->wake.wake();
}

asio::awaitable<void> ShutdownWatch::wait_set() { return wait(true); }
asio::awaitable<void> ShutdownWatch::changed() { return wait(false); }

asio::awaitable<void> ShutdownWatch::wait(bool return_if_set) {
  const auto executor = co_await asio::this_coro::executor;
  assert(runs_serially(executor) && "the stop request is awaited on a serial executor");
  // Set already: no waiter to make (the stop's many waits all end here).
  if (return_if_set && is_set()) co_return;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (return_if_set && value_.load(std::memory_order_acquire)) co_return;
    waiters_.push_back(waiter);
  }
  const Waiter::Guard guard(shared_from_this(), waiter);
  (void)co_await waiter->wake.wait();
}

}  // namespace pellucor::async
