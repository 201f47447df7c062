// The archive job runner of the HTTP routes: an archive must be configured, one archive permit
// is taken without waiting ("Archive is busy; retry shortly" when none is free), the count of
// running HTTP archive requests is raised, and the work runs on the blocking pool with the
// connection locked.
//
// The permit, the raised count and the lock belong to the work, not to the request: the work is
// posted to the pool as one closure that owns them and hands its result over through a shared
// cell. The request only waits for that hand-over, so when the request deadline (408) or a gone
// client abandons the wait, the work still runs to its end, commits what it commits, and only
// then lowers the count and gives the permit back. A closure that the pool drops unrun gives them
// back as it is destroyed, and a work that throws is reported as "Archive worker failed".
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "archive/errors.hpp"
#include "archive/handle.hpp"
#include "async/semaphore.hpp"
#include "frame/app_state.hpp"
#include "frame/archive_jobs.hpp"
#include "platform/memory_release.hpp"

namespace pellucor::archive_http {

// One share of the count of running HTTP archive requests; lowered when released or dropped.
class [[nodiscard]] RequestCountShare {
 public:
  RequestCountShare() = default;
  explicit RequestCountShare(std::shared_ptr<std::atomic<std::uint64_t>> count);
  RequestCountShare(RequestCountShare&& other) noexcept : count_(std::move(other.count_)) {}
  RequestCountShare& operator=(RequestCountShare&& other) noexcept;
  RequestCountShare(const RequestCountShare&) = delete;
  RequestCountShare& operator=(const RequestCountShare&) = delete;
  ~RequestCountShare() { release(); }
  void release();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// What an admitted job owns besides its inputs.
struct Admission {
  archive::ArchiveHandle handle;
  async::SemaphorePermit permit;
  RequestCountShare share;
  // Asked for a release when a heavy job ends (see kHeavyJob).
  std::shared_ptr<platform::MemoryRelease> memory_release;
};

// An export, an import or a rebuild leaves much freed memory behind even when its answer is
// small, and takes at least this long; a quick read leaves next to nothing and asks for nothing.
inline constexpr std::chrono::milliseconds kHeavyJob{20};

// Admission steps: "Archive is disabled in local configuration" without an archive, "Archive is
// busy; retry shortly" when no permit is free now (nothing else happens then), else the handle,
// the permit and a raised count.
[[nodiscard]] std::expected<Admission, archive::ArchiveError> admit_archive_job(
    const frame::AppState& state);

[[nodiscard]] archive::ArchiveError archive_failure(std::string_view message);

namespace detail {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The hand-over between the work and the waiting request. The waiter alone owns the channel (an
// object of the request's io_context); the work only reaches it through a weak reference, so a
// work that outlives its request never keeps an I/O object of the runtime alive.
template <typename Result>
struct JobCell {
  void deliver(Result value) {
    std::shared_ptr<WakeChannel> channel;
    {
      std::lock_guard lock(mutex);
      if (!result) result.emplace(std::move(value));
      channel = wake.lock();
    }
    if (channel) (void)channel->try_send(boost::system::error_code{});
  }
  std::mutex mutex;
  std::optional<Result> result;
  std::weak_ptr<WakeChannel> wake;
};

// Delivers the failure when the closure that owns it is destroyed without having delivered.
template <typename Result>
class FailureOnDrop {
 public:
  FailureOnDrop(std::shared_ptr<JobCell<Result>> cell, std::string_view failure)
      : cell_(std::move(cell)), failure_(failure) {}
  FailureOnDrop(FailureOnDrop&& other) noexcept
      : cell_(std::exchange(other.cell_, nullptr)), failure_(other.failure_) {}
  FailureOnDrop(const FailureOnDrop&) = delete;
  FailureOnDrop& operator=(const FailureOnDrop&) = delete;
  FailureOnDrop& operator=(FailureOnDrop&&) = delete;
  ~FailureOnDrop() {
    if (cell_) cell_->deliver(std::unexpected(archive_failure(failure_)));
  }
  void deliver(Result value) { std::exchange(cell_, nullptr)->deliver(std::move(value)); }
  [[nodiscard]] std::string_view failure() const { return failure_; }

 private:
  std::shared_ptr<JobCell<Result>> cell_;
  std::string_view failure_;
};

}  // namespace detail

// Runs `work(handle)` for an admitted request on the blocking pool and waits for its result.
// `failure` is the answer when the work ends without a result (a static text).
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&, archive::ArchiveHandle&>> run_admitted_job(
    boost::asio::thread_pool& pool, Admission admission, Work work, std::string_view failure) {
  using Result = std::invoke_result_t<Work&, archive::ArchiveHandle&>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<detail::WakeChannel>(executor, 1);
  auto cell = std::make_shared<detail::JobCell<Result>>();
  cell->wake = wake;
  auto closure = [admission = std::move(admission), work = std::move(work),
                  finish = detail::FailureOnDrop<Result>(cell, failure)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    std::optional<Result> result;
    try {
      result.emplace(work(admission.handle));
    } catch (...) {
      // Reported below as the runner's failure text.
    }
    // The lock is already given back; then the count, then the permit.
    admission.share.release();
    admission.permit.release();
    if (result) {
      finish.deliver(std::move(*result));
    } else {
      finish.deliver(std::unexpected(archive_failure(finish.failure())));
    }
    if (admission.memory_release && std::chrono::steady_clock::now() - started >= kHeavyJob) {
      admission.memory_release->request();
    }
  };
  boost::asio::post(pool, std::move(closure));
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [error] = co_await wake->async_receive(token);
  (void)error;
  std::lock_guard lock(cell->mutex);
  if (!cell->result) co_return std::unexpected(archive_failure(failure));
  co_return std::move(*cell->result);
}

// The runner: `job(connection)` returns `std::expected<T, archive::ArchiveError>` and runs with
// the connection locked ("Archive lock unavailable" when the lock is poisoned, and then the job
// is not called). Returns the job's result or the runner's own refusal.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, archive::Connection&>> run_archive_job(
    const frame::AppState& state, Job job) {
  auto admission = admit_archive_job(state);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  auto work = [job = std::move(job)](archive::ArchiveHandle& handle) mutable {
    return archive::run_locked_archive_work(*handle.connection, job);
  };
  co_return co_await run_admitted_job(*state.blocking_pool, std::move(*admission), std::move(work),
                                      archive::kArchiveWorkerFailed);
}

}  // namespace pellucor::archive_http
