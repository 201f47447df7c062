// A counting semaphore for coroutines: permits are taken without waiting (all requested or
// none), or awaited in arrival order, and come back when their RAII holder is dropped. Closing
// the semaphore wakes every waiter with `closed`; the shutdown drain treats that as acquired.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pellucor::async {

class AsyncSemaphore;

// Holds `count` permits of one semaphore until released or destroyed.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<AsyncSemaphore> semaphore, std::uint64_t count);
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  [[nodiscard]] bool held() const { return semaphore_ != nullptr; }
  [[nodiscard]] std::uint64_t count() const { return count_; }
  void release();

 private:
  std::shared_ptr<AsyncSemaphore> semaphore_;
  std::uint64_t count_ = 0;
};

enum class AcquireError {
  closed,     // the semaphore was closed before the permits could be had
  cancelled,  // the wait was cancelled (for example it lost an awaitable race)
};

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  [[nodiscard]] static std::shared_ptr<AsyncSemaphore> create(std::uint64_t permits);

  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] std::uint64_t available() const;
  [[nodiscard]] bool is_closed() const;

  // Never waits. Fails when fewer than `count` permits are free, when someone is already
  // waiting (waiters are served first, so a drain waiting for all permits is not starved), or
  // when the semaphore is closed.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::uint64_t count = 1);
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire_all() { return try_acquire(total_); }

  // Waits in arrival order until `count` permits are free. Supports per-operation cancellation.
  // Fails with `closed` when the semaphore is (or becomes) closed, or `count` exceeds its total.
  [[nodiscard]] boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire(
      std::uint64_t count = 1);
  [[nodiscard]] boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire_all() {
    return acquire(total_);
  }

  // Refuses every later acquisition and wakes every waiter with `closed`. Held permits stay
  // valid and are given back as usual.
  void close();

  struct Waiter;  // defined in semaphore.cpp

 private:
  explicit AsyncSemaphore(std::uint64_t permits) : total_(permits), available_(permits) {}
  friend class SemaphorePermit;
  void give_back(std::uint64_t count);
  // Grants queue heads in order while permits suffice; the caller wakes them after unlocking.
  void grant_waiters_locked(std::vector<std::shared_ptr<Waiter>>& woken);

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::uint64_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pellucor::async
