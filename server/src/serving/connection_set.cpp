// The set of open connections (see connection_set.hpp).
#include "serving/connection_set.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/descriptors.hpp"

namespace pellucor::serving {

namespace asio = boost::asio;

namespace {

// Far more connections than a loopback client ever opens; the count only serves the drain.
constexpr std::uint64_t kConnectionCapacity = std::uint64_t{1} << 40;

std::int64_t now_ticks() {
  // Never 0, which marks a connection that is not waiting.
  return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// What the set keeps of a connection. `signal` and `waiting` are only touched on the
// connection's strand; the atomics are read by whoever chooses connections to close.
struct ConnectionSet::Entry {
  explicit Entry(asio::any_io_executor strand) : executor(std::move(strand)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool waiting = false;
  // Set once the session has ended: the signal has nothing left to reach.
  bool ended = false;
  // Steady-clock ticks at which the wait for the next request began; 0 while not waiting.
  std::atomic<std::int64_t> waiting_since{0};
  // Chosen for closing; not counted or chosen again until it waits anew.
  std::atomic<bool> closing{false};
};

ConnectionSet::Member::Member(ConnectionSet& set, Entries::iterator entry,
                              async::SemaphorePermit permit)
    : set_(&set), entry_(entry), permit_(std::move(permit)) {}

ConnectionSet::Member::Member(Member&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)),
      entry_(other.entry_),
      permit_(std::move(other.permit_)) {}

ConnectionSet::Member::~Member() {
  if (set_ != nullptr) set_->remove(entry_);
}

std::shared_ptr<asio::cancellation_signal> ConnectionSet::Member::signal() {
  const std::shared_ptr<Entry>& entry = *entry_;
  return {entry, &entry->signal};
}

void ConnectionSet::Member::mark_waiting() {
  Entry& entry = **entry_;
  entry.waiting = true;
  entry.closing.store(false, std::memory_order_relaxed);
  entry.waiting_since.store(now_ticks(), std::memory_order_relaxed);
}

void ConnectionSet::Member::mark_busy() {
  Entry& entry = **entry_;
  entry.waiting = false;
  entry.waiting_since.store(0, std::memory_order_relaxed);
}

ConnectionSet::ConnectionSet() : open_(async::AsyncSemaphore::create(kConnectionCapacity)) {}

std::optional<ConnectionSet::Member> ConnectionSet::add(asio::any_io_executor strand) {
  auto permit = open_->try_acquire();
  if (!permit) return std::nullopt;
  auto entry = std::make_shared<Entry>(std::move(strand));
  std::lock_guard lock(mutex_);
  return Member(*this, entries_.insert(entries_.end(), std::move(entry)), std::move(*permit));
}

void ConnectionSet::remove(Entries::iterator entry) {
  // On the connection's strand, as the session ends: signals still on their way to the strand
  // find it gone.
  (*entry)->ended = true;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
  }
  platform::descriptors_released();
}

std::size_t ConnectionSet::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionSet::close_idle_above(std::size_t limit) {
  std::size_t open = 0;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() <= limit) return;
    for (const auto& entry : entries_) {
      if (!entry->closing.load(std::memory_order_relaxed)) ++open;
    }
  }
  if (open <= limit) return;
  const std::size_t target = limit - std::min(limit, std::max<std::size_t>(1, limit / 32));
  close_oldest_idle(open - target);
}

std::size_t ConnectionSet::close_oldest_idle(std::size_t count) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<Entry>>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      const auto since = entry->waiting_since.load(std::memory_order_relaxed);
      if (since != 0 && !entry->closing.load(std::memory_order_relaxed)) {
        waiting.emplace_back(since, entry);
      }
    }
  }
  count = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                    waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = std::move(waiting[i].second);
    entry->closing.store(true, std::memory_order_relaxed);
    asio::post(entry->executor, [entry] {
      if (entry->ended) return;
      if (entry->waiting) {
        entry->signal.emit(asio::cancellation_type::total);
      } else {
        // A request arrived meanwhile: the connection stays.
        entry->closing.store(false, std::memory_order_relaxed);
      }
    });
  }
  return count;
}

void ConnectionSet::emit_to_all(asio::cancellation_type type) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    asio::post(entry->executor, [entry, type] {
      if (!entry->ended) entry->signal.emit(type);
    });
  }
}

void ConnectionSet::stop() { emit_to_all(asio::cancellation_type::total); }

void ConnectionSet::hard_stop() { emit_to_all(asio::cancellation_type::terminal); }

asio::awaitable<void> ConnectionSet::all_closed() { auto all = co_await open_->acquire_all(); }

}  // namespace pellucor::serving
