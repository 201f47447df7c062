// Each waiter parks on its own one-slot concurrent channel, so `set` can wake them from any
// thread and a waiter that loses an awaitable race simply unregisters itself.
#include "async/shutdown_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

#include "async/serial_executor.hpp"

namespace pellucor::async {

namespace asio = boost::asio;

struct ShutdownWatch::Waiter {
  explicit Waiter(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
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
  for (auto& waiter : woken) waiter->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> ShutdownWatch::wait_set() { return wait(true); }
asio::awaitable<void> ShutdownWatch::changed() { return wait(false); }

asio::awaitable<void> ShutdownWatch::wait(bool return_if_set) {
  const auto executor = co_await asio::this_coro::executor;
  assert(runs_serially(executor) && "the stop request is awaited on a serial executor");
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (return_if_set && value_.load(std::memory_order_acquire)) co_return;
    waiters_.push_back(waiter);
  }
  auto [error] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
  }
}

}  // namespace pellucor::async
