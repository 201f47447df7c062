// One coroutine's wake-up, given from any thread: what the semaphore's and the stop request's
// waiters park on.
//
// The coroutine waits on a one-slot concurrent channel of its own executor, and the wake-up closes
// that channel (a close, unlike a send, finds nothing to complete when the channel's service has
// already taken the pending wait away in a shutdown). However the waiter's frame ends, its guard
// calls `leave`, which first waits for a wake-up under way on another thread; no later wake-up
// touches the channel.
//
// The frame may be destroyed without resuming: its loop is shut down or destroyed while it waits
// (Asio destroys the pending wait), or the completion of the wait cannot be posted (a closed pool
// drops it, an allocation fails) and is destroyed inside the channel's own close or cancellation,
// on that thread. The channel must then outlive the operation that is under way on it, and go
// before the services of its loop: it is left to a service of that loop, which destroys it when
// the loop is shut down, before the channels' service.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <list>
#include <mutex>

namespace pellucor::async {

class WakeSlot {
 public:
  explicit WakeSlot(const boost::asio::any_io_executor& executor);
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Wakes the wait, or the wait that has not begun yet as soon as it begins. Any thread; once is
  // enough, and after `leave` it does nothing.
  void wake();
  // Completes true once woken, or false when the wait is cancelled first. Once, by the waiter.
  [[nodiscard]] boost::asio::awaitable<bool> wait();
  // The waiter's frame ends, resumed or not.
  void leave() noexcept;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  class Keeper;  // defined in wake_slot.cpp

  // Recursive: a frame that a wake-up destroys leaves on the waking thread, inside `wake`.
  std::recursive_mutex mutex_;
  // The channel, alone in a list whose node moves to the loop's keeper without allocating.
  std::list<Channel> channel_;
  Keeper* keeper_;
  bool woken_ = false;
  bool left_ = false;
  bool resumed_ = false;
};

}  // namespace pellucor::async
