// The release thread (see memory_release.hpp).
#include "platform/memory_release.hpp"

#include <algorithm>

#include "platform/resources.hpp"

namespace pellucor::platform {

MemoryRelease::MemoryRelease() : thread_([this] { run(); }) {}

MemoryRelease::~MemoryRelease() { stop(); }

void MemoryRelease::request() noexcept {
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    last_ask_ = now;
    // A later ask only moves the release; the thread finds it when its wait ends.
    if (first_ask_) return;
    first_ask_ = now;
  }
  changed_.notify_one();
}

void MemoryRelease::add_cache(std::function<void()> shed) {
  std::lock_guard lock(mutex_);
  caches_.push_back(std::move(shed));
}

void MemoryRelease::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MemoryRelease::release(bool shed_caches) noexcept {
  // Best effort: a cache that fails to let go, or memory that ran out copying the list, skips the
  // shedding and never ends the thread.
  try {
    std::vector<std::function<void()>> caches;
    if (shed_caches) {
      std::lock_guard lock(mutex_);
      caches = caches_;
    }
    for (const auto& shed : caches) shed();
  } catch (...) {
  }
  release_free_memory();
}

void MemoryRelease::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || first_ask_; });
    if (stopping_) return;
    const auto settled = last_ask_ + kSettle;
    const auto due = std::min(settled, *first_ask_ + kLongestWait);
    const auto now = Clock::now();
    if (now < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    first_ask_.reset();
    const bool shed_caches = now >= settled;
    lock.unlock();
    release(shed_caches);
    lock.lock();
  }
}

}  // namespace pellucor::platform
