// Subscribers are called outside the lock, so a callback may itself look at the signal.
#include "downloads/wake_signal.hpp"

#include <condition_variable>
#include <optional>
#include <utility>
#include <vector>

namespace pellucor::downloads {

// Each entry is shared by the signal's list and its subscription, so a snapshot taken by a
// notifying thread keeps the entry alive even after the subscription is dropped.
struct WakeSignal::Subscription::Entry {
  std::function<void()> on_wake;
  // Held while the callback runs, so dropping a subscription waits for a call in progress.
  std::mutex calling;
  // Cleared by reset under `calling`; a snapshot copied before the entry left the list then skips
  // the callback instead of calling into a dropped subscription.
  bool active = true;
};

WakeSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), entry_(std::move(other.entry_)) {}

// The current subscription is dropped first, so its entry leaves its own signal's list before this
// one takes over the other's.
WakeSignal::Subscription& WakeSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = std::exchange(other.signal_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

WakeSignal::Subscription::~Subscription() { reset(); }

// The entry leaves the list first, so no later notify can copy it; taking `calling` then waits for
// a call already under way from an earlier copy. A callback must not drop its own subscription,
// since its thread already holds `calling`.
void WakeSignal::Subscription::reset() {
  if (signal_ == nullptr || !entry_) return;
  {
    std::lock_guard lock(signal_->mutex_);
    signal_->subscribers_.remove(entry_);
  }
  std::lock_guard calling(entry_->calling);
  entry_->active = false;
  signal_ = nullptr;
  entry_.reset();
}

// Only the list changes here, which is why it is mutable and subscribing works on a const signal.
WakeSignal::Subscription WakeSignal::subscribe(std::function<void()> on_wake) const {
  auto entry = std::make_shared<Subscription::Entry>();
  entry->on_wake = std::move(on_wake);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(entry);
  return Subscription(this, std::move(entry));
}

namespace {

void call_all(const std::vector<std::shared_ptr<WakeSignal::Subscription::Entry>>& entries);

}  // namespace

void WakeSignal::notify_all() {
  std::vector<std::shared_ptr<Subscription::Entry>> woken;
  {
    std::lock_guard lock(mutex_);
    // The generation rises under the lock before the copy, so a waiter that reads it after being
    // woken always sees the new value.
    ++generation_;
    woken.assign(subscribers_.begin(), subscribers_.end());
  }
  call_all(woken);
}

void WakeSignal::set() {
  std::vector<std::shared_ptr<Subscription::Entry>> woken;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    ++generation_;
    woken.assign(subscribers_.begin(), subscribers_.end());
  }
  call_all(woken);
}

bool WakeSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

namespace {

// Callbacks run one after another in subscription order, each under its own entry's `calling`
// mutex and none under the signal's lock.
void call_all(const std::vector<std::shared_ptr<WakeSignal::Subscription::Entry>>& entries) {
  for (const auto& entry : entries) {
    std::lock_guard calling(entry->calling);
    if (entry->active && entry->on_wake) entry->on_wake();
  }
}

}  // namespace

WaitEnd wait_for_delay(std::chrono::milliseconds delay, const WakeSignal& stop,
                       const WakeSignal& cancel, WakeMark mark) {
  std::mutex mutex;
  std::condition_variable woken;
  // The wake takes the waiter's mutex before notifying, so it cannot fall between the check in the
  // loop and `wait_until`, where it would be lost.
  auto wake = [&] {
    std::lock_guard lock(mutex);
    woken.notify_all();
  };
  // These subscriptions are declared after the mutex and condition variable and so are destroyed
  // first; their reset waits out any running wake before those locals go.
  auto stop_subscription = stop.subscribe(wake);
  auto cancel_subscription = cancel.subscribe(wake);
  auto outcome = [&]() -> std::optional<WaitEnd> {
    // Stop is checked before cancel, which is how a stop that arrives with a cancel wins.
    if (stop.is_set()) return WaitEnd::stopped;
    if (cancel.generation() != mark.cancel) return WaitEnd::cancelled;
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + delay;
  std::unique_lock lock(mutex);
  while (true) {
    if (auto end = outcome()) return *end;
    // Any wake, including a spurious one, loops back to check again; on a timeout one last check
    // still reports a signal that came at the deadline, and with a zero delay a quiet wait ends as
    // elapsed.
    if (woken.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (auto end = outcome()) return *end;
      return WaitEnd::elapsed;
    }
  }
}

}  // namespace pellucor::downloads
