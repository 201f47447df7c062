// Waiters park on a wake-up of their own (wake_slot.hpp): `give_back` decides under the mutex who
// gets permits and then wakes them without holding it. A waiter's guard takes it out of the queue
// however its frame ends, and a waiter that was granted permits but never handed them to a holder
// (cancelled at the same moment, or its frame destroyed unresumed) gives them straight back.
#include "async/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/wake_slot.hpp"

namespace pellucor::async {

namespace asio = boost::asio;

struct AsyncSemaphore::Waiter {
  Waiter(const asio::any_io_executor& executor, std::uint64_t wanted)
      : wake(executor), count(wanted) {}
  WakeSlot wake;
  std::uint64_t count;
  bool granted = false;
  bool closed = false;
  // Nothing left for the guard: the granted permits went to a holder, or back.
  bool settled = false;

  // Lives in the waiting frame, and keeps the semaphore as long: a frame destroyed unresumed
  // (its loop shut down or destroyed, its pool closed) leaves no waiter behind to be woken
  // through a loop that is gone, and no granted permit lost. Runs on whichever thread destroys
  // the frame, holding none of the semaphore's locks.
  class Guard {
   public:
    Guard(std::shared_ptr<AsyncSemaphore> semaphore, std::shared_ptr<Waiter> waiter)
        : semaphore_(std::move(semaphore)), waiter_(std::move(waiter)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      std::vector<std::shared_ptr<Waiter>> woken;
      {
        std::lock_guard lock(semaphore_->mutex_);
        if (waiter_->granted && !waiter_->settled) {
          semaphore_->available_ += waiter_->count;
        } else if (!waiter_->granted && !waiter_->closed) {
          std::erase(semaphore_->waiters_, waiter_);
        }
        waiter_->settled = true;
        // Permits back, or a queue head gone that may have kept smaller requests waiting.
        semaphore_->grant_waiters_locked(woken);
      }
      waiter_->wake.leave();
      for (auto& other : woken) other->wake.wake();
    }

   private:
    std::shared_ptr<AsyncSemaphore> semaphore_;
    std::shared_ptr<Waiter> waiter_;
  };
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
  const Waiter::Guard guard(shared_from_this(), waiter);
  const bool woken = co_await waiter->wake.wait();
  bool granted = false;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    // Cancelled as the permits came: the guard gives them back.
    granted = woken && waiter->granted;
    if (granted) waiter->settled = true;
    closed = waiter->closed;
  }
  if (granted) co_return SemaphorePermit(shared_from_this(), count);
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
  for (auto& waiter : woken) waiter->wake.wake();
}

void AsyncSemaphore::give_back(std::uint64_t count) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    available_ += count;
    grant_waiters_locked(woken);
  }
  for (auto& waiter : woken) waiter->wake.wake();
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
