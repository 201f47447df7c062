// Waiters park on a one-slot concurrent channel: `give_back` decides under the mutex who gets
// permits and then wakes them without holding it, and a waiter that was cancelled after being
// granted hands its permits straight back.
#include "async/semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellucor::async {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AsyncSemaphore::Waiter {
  Waiter(asio::any_io_executor executor, std::uint64_t wanted)
      : channel(std::move(executor), 1), count(wanted) {}
  WakeChannel channel;
  std::uint64_t count;
  bool granted = false;
  bool closed = false;
};

SemaphorePermit::SemaphorePermit(std::shared_ptr<AsyncSemaphore> semaphore, std::uint64_t count)
    : semaphore_(std::move(semaphore)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (semaphore_) {
    auto semaphore = std::move(semaphore_);
    semaphore_.reset();
    semaphore->give_back(std::exchange(count_, 0));
  }
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::uint64_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (closed_ || !waiters_.empty() || available_ < count) return std::nullopt;
  available_ -= count;
  return SemaphorePermit(shared_from_this(), count);
}

asio::awaitable<std::expected<SemaphorePermit, AcquireError>> AsyncSemaphore::acquire(
    std::uint64_t count) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || count > total_) co_return std::unexpected(AcquireError::closed);
    if (waiters_.empty() && available_ >= count) {
      available_ -= count;
      co_return SemaphorePermit(shared_from_this(), count);
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, count);
    waiters_.push_back(waiter);
  }
  auto [error] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  bool granted = false;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    closed = waiter->closed;
    if (!granted && !closed) {
      std::erase(waiters_, waiter);
      // The queue head may have been blocking smaller requests behind it.
      grant_waiters_locked(woken);
    }
  }
  for (auto& other : woken) other->channel.try_send(boost::system::error_code{});
  if (granted) {
    SemaphorePermit permit(shared_from_this(), count);
    if (error) co_return std::unexpected(AcquireError::cancelled);  // permit goes back here
    co_return permit;
  }
  co_return std::unexpected(closed ? AcquireError::closed : AcquireError::cancelled);
}

void AsyncSemaphore::close() {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    woken.swap(waiters_);
    for (auto& waiter : woken) waiter->closed = true;
  }
  for (auto& waiter : woken) waiter->channel.try_send(boost::system::error_code{});
}

void AsyncSemaphore::give_back(std::uint64_t count) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    available_ += count;
    grant_waiters_locked(woken);
  }
  for (auto& waiter : woken) waiter->channel.try_send(boost::system::error_code{});
}

void AsyncSemaphore::grant_waiters_locked(std::vector<std::shared_ptr<Waiter>>& woken) {
  while (!waiters_.empty() && waiters_.front()->count <= available_) {
    auto waiter = waiters_.front();
    waiters_.pop_front();
    available_ -= waiter->count;
    waiter->granted = true;
    woken.push_back(std::move(waiter));
  }
}

}  // namespace pellucor::async
