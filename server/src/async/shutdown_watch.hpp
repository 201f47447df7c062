// The service's one stop request: a broadcast boolean that starts false and can only be set.
// Every long-running task reads it or awaits it; setting it again wakes the watchers again.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace pellucor::async {

class ShutdownWatch : public std::enable_shared_from_this<ShutdownWatch> {
 public:
  [[nodiscard]] static std::shared_ptr<ShutdownWatch> create();

  [[nodiscard]] bool is_set() const { return value_.load(std::memory_order_acquire); }

  // Stores true and wakes every task waiting in `wait_set` or `changed`. Never fails.
  void set();

  // Both waits are raced against other work nearly everywhere, so their caller runs on a serial
  // executor (async/serial_executor.hpp).
  // Completes at once when the value is already true, else at the next `set`.
  [[nodiscard]] boost::asio::awaitable<void> wait_set();
  // Completes at the next `set` after the call began, even when the value is already true.
  [[nodiscard]] boost::asio::awaitable<void> changed();

  struct Waiter;  // defined in shutdown_watch.cpp

 private:
  ShutdownWatch() = default;
  boost::asio::awaitable<void> wait(bool return_if_set);

  std::atomic<bool> value_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pellucor::async
