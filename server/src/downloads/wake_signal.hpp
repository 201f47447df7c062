// A wake-all signal that blocking work can both read and be woken by, without the network
// stack: the download manager's cancel notifier, and the service's stop request as the blocking
// transfer sees it (the download job raises it when the shutdown watch is set).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>

namespace pellucor::downloads {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes every current waiter; the flag stays as it was (the cancel notifier's use).
  void notify_all();
  // Raises the flag for good and wakes every current waiter (the stop request's use).
  void set();
  [[nodiscard]] bool is_set() const;
  // Counts every notify_all and set: a waiter that remembers the value at the start of its wait
  // sees exactly the signals that came after.
  [[nodiscard]] std::uint64_t generation() const;

  // Calls `on_wake` (from the signalling thread, outside the signal's lock) at every later
  // notify_all or set until the subscription is dropped. The callback must be quick.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    struct Entry;

   private:
    friend class WakeSignal;
    Subscription(const WakeSignal* signal, std::shared_ptr<Entry> entry)
        : signal_(signal), entry_(std::move(entry)) {}
    void reset();
    const WakeSignal* signal_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> on_wake) const;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t generation_ = 0;
  mutable std::list<std::shared_ptr<Subscription::Entry>> subscribers_;
};

// The generations of a group of signals, taken when a wait begins.
struct WakeMark {
  std::uint64_t stop = 0;
  std::uint64_t cancel = 0;
};

// Why a timed wait ended.
enum class WaitEnd { elapsed, stopped, cancelled };

// Sleeps for `delay`, woken early when `stop` is set (or was already set) or `cancel` is
// signalled after `mark` was taken. A stop wins over a cancel that arrives with it.
[[nodiscard]] WaitEnd wait_for_delay(std::chrono::milliseconds delay, const WakeSignal& stop,
                                     const WakeSignal& cancel, WakeMark mark);

}  // namespace pellucor::downloads
