// The completion of a task spawned detached and bound to a cancellation signal of the caller's:
//
//   asio::co_spawn(executor, task(), async::detached_with_signal(signal));
//
// It drops the task's end as `asio::detached` does, and it keeps the signal alive until the spawn
// has completed. Boost 1.81's spawn still uses the cancellation state it keeps in the signal after
// the task's frame is gone: it reads it as the task returns, and a task that ends without ever
// suspending is followed by one more post of the spawn, whose completion clears the slot. A
// signal owned by the task's frame, or by anything the frame's end destroys (a member of a set
// that the task leaves), would be used after it was freed.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace pellucor::async {

// Holds the signal; the task's end, an exception included, is dropped.
struct SignalKeeper {
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  void operator()(const std::exception_ptr&) const noexcept {}
};

using DetachedWithSignal =
    boost::asio::cancellation_slot_binder<SignalKeeper, boost::asio::cancellation_slot>;

[[nodiscard]] inline DetachedWithSignal detached_with_signal(
    std::shared_ptr<boost::asio::cancellation_signal> signal) {
  auto slot = signal->slot();
  return boost::asio::bind_cancellation_slot(slot, SignalKeeper{std::move(signal)});
}

}  // namespace pellucor::async
