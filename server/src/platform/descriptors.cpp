// The process's relief for a descriptor shortage and its count of descriptors held by children
// (see descriptors.hpp).
#include "platform/descriptors.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pellucor::platform {

namespace {

// Holds plain pointers to the registered reliefs, in registration order. Each DescriptorRelief
// adds itself on construction and erases itself on destruction.
struct Reliefs {
  // Held while the reliefs choose what to give back (never while anyone waits), so that one is
  // never unregistered while it runs.
  std::mutex mutex;
  std::vector<const DescriptorRelief*> registered;
};

Reliefs& reliefs() {
  static Reliefs instance;
  return instance;
}

// The descriptors reported closed since the start, for the waits for relief.
struct Releases {
  std::mutex mutex;
  std::condition_variable changed;
  // The count only grows. Waiters compare it with a target of their own instead of resetting it,
  // so several concurrent waits never interfere.
  std::uint64_t count = 0;
};

Releases& releases() {
  static Releases instance;
  return instance;
}

thread_local bool io_loop_thread = false;

// Relaxed ordering suffices because the value is only a count, read for sizing, and orders no
// other data.
std::atomic<std::size_t> held_by_children{0};

}  // namespace

bool is_descriptor_shortage(int error_number) noexcept {
  return error_number == EMFILE || error_number == ENFILE;
}

// The previous flag is saved so that nested markers restore it. An inner destructor then leaves
// the thread still marked.
IoLoopThread::IoLoopThread() noexcept : was_marked_(std::exchange(io_loop_thread, true)) {}

IoLoopThread::~IoLoopThread() { io_loop_thread = was_marked_; }

bool on_io_loop_thread() noexcept { return io_loop_thread; }

DescriptorRelief::DescriptorRelief(std::function<std::size_t(std::size_t)> relieve,
                                   std::chrono::milliseconds patience)
    : relieve_(std::move(relieve)), patience_(patience) {
  auto& all = reliefs();
  std::lock_guard lock(all.mutex);
  all.registered.push_back(this);
}

DescriptorRelief::~DescriptorRelief() {
  auto& all = reliefs();
  std::lock_guard lock(all.mutex);
  // Erasing under the lock makes this destructor wait out a relief that is running, so the
  // shortage path never calls a destroyed relief.
  std::erase(all.registered, this);
}

void descriptors_released(std::size_t count) noexcept {
  auto& released = releases();
  {
    std::lock_guard lock(released.mutex);
    released.count += count;
  }
  // Notifies after unlocking, so woken waiters do not block on the mutex just released.
  released.changed.notify_all();
}

bool relieve_descriptor_shortage(std::size_t count) noexcept {
  auto& released = releases();
  std::uint64_t target = 0;
  {
    // Read before the reliefs choose, so that what they close at once counts too.
    std::lock_guard lock(released.mutex);
    target = released.count;
  }
  // For example, with a target of 10 read above and reliefs choosing 2 and 1, the wait ends once
  // 13 closes are reported or the longest patience of those two passes. The result is true even
  // when the wait times out.
  std::size_t chosen = 0;
  std::chrono::milliseconds patience{0};
  {
    auto& all = reliefs();
    std::lock_guard lock(all.mutex);
    for (const auto* relief : all.registered) {
      const std::size_t given = relief->relieve_(count);
      if (given == 0) continue;
      chosen += given;
      patience = std::max(patience, relief->patience_);
    }
  }
  // On a loop thread the reliefs have already been asked, so their closings still free room for a
  // later try.
  if (chosen == 0 || on_io_loop_thread()) return false;
  target += chosen;
  std::unique_lock lock(released.mutex);
  (void)released.changed.wait_for(lock, patience, [&] { return released.count >= target; });
  return true;
}

int open_descriptor(const char* path, int flags, mode_t mode) noexcept {
  return retry_after_descriptor_relief([&] { return ::open(path, flags, mode); }, -1);
}

DIR* open_directory(const char* path) noexcept {
  return retry_after_descriptor_relief([&] { return ::opendir(path); }, static_cast<DIR*>(nullptr));
}

ChildDescriptors::ChildDescriptors(std::size_t count) noexcept : count_(count) {
  held_by_children.fetch_add(count_, std::memory_order_relaxed);
}

// The moved-from object holds 0, so its destructor subtracts nothing.
ChildDescriptors::ChildDescriptors(ChildDescriptors&& other) noexcept
    : count_(std::exchange(other.count_, 0)) {}

ChildDescriptors& ChildDescriptors::operator=(ChildDescriptors&& other) noexcept {
  if (this != &other) {
    // Its own count is subtracted before taking the other's. The global total therefore stays the
    // sum over live objects.
    held_by_children.fetch_sub(count_, std::memory_order_relaxed);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

ChildDescriptors::~ChildDescriptors() {
  held_by_children.fetch_sub(count_, std::memory_order_relaxed);
}

std::size_t descriptors_held_by_children() noexcept {
  return held_by_children.load(std::memory_order_relaxed);
}

}  // namespace pellucor::platform
