// The archive permits, the admissions and the runner (see archive_jobs.hpp).
#include "runtime/archive_jobs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "archive_service/read_models.hpp"

namespace pellucor::runtime {

namespace {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The hand-over between the work and the waiting caller. The waiter alone owns the channel (an
// object of the caller's executor); the work only reaches it through a weak reference, so a work
// that outlives its caller never keeps an I/O object of the caller's loop alive.
struct JobCell {
  void finish(bool ran_to_end) {
    std::shared_ptr<WakeChannel> channel;
    {
      std::lock_guard lock(mutex);
      if (!finished) {
        finished = true;
        ran = ran_to_end;
      }
      channel = wake.lock();
    }
    if (channel) (void)channel->try_send(boost::system::error_code{});
  }
  std::mutex mutex;
  bool finished = false;
  bool ran = false;
  std::weak_ptr<WakeChannel> wake;
};

// Reports the work as not run when the closure that owns it is destroyed without having finished.
class FailureOnDrop {
 public:
  explicit FailureOnDrop(std::shared_ptr<JobCell> cell) : cell_(std::move(cell)) {}
  FailureOnDrop(FailureOnDrop&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  FailureOnDrop(const FailureOnDrop&) = delete;
  FailureOnDrop& operator=(const FailureOnDrop&) = delete;
  FailureOnDrop& operator=(FailureOnDrop&&) = delete;
  ~FailureOnDrop() {
    if (cell_) cell_->finish(false);
  }
  void finish(bool ran) { std::exchange(cell_, nullptr)->finish(ran); }

 private:
  std::shared_ptr<JobCell> cell_;
};

}  // namespace

std::expected<archive::ArchiveHandle, std::string> open_archive(const std::filesystem::path& path) {
  auto handle = archive_service::open_archive_database(path);
  if (!handle) return std::unexpected(std::move(handle.error().message));
  handle->permits = async::AsyncSemaphore::create(archive::kArchivePermits);
  return std::move(*handle);
}

archive::ArchiveError archive_stopping() {
  return archive::ArchiveError{archive::kCodeBusy, std::string(archive::kArchiveStopping)};
}

archive::ArchiveError archive_worker_failed() {
  return archive_failure(archive::kArchiveWorkerFailed);
}

archive::ArchiveError archive_failure(std::string_view message) {
  return archive::ArchiveError{archive::kCodeArchiveFailed, std::string(message)};
}

RequestCountShare::RequestCountShare(std::shared_ptr<std::atomic<std::uint64_t>> count)
    : count_(std::move(count)) {
  if (count_) count_->fetch_add(1);
}

RequestCountShare& RequestCountShare::operator=(RequestCountShare&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void RequestCountShare::release() {
  if (auto count = std::exchange(count_, nullptr)) count->fetch_sub(1);
}

std::expected<Admission, archive::ArchiveError> admit_archive_job(const ArchiveAccess& access) {
  if (!access.archive) {
    return std::unexpected(
        archive::ArchiveError{archive::kCodeArchiveDisabled, std::string(kArchiveDisabled)});
  }
  archive::ArchiveHandle handle = *access.archive;
  auto permit = handle.permits ? handle.permits->try_acquire() : std::nullopt;
  if (!permit) {
    return std::unexpected(archive::ArchiveError{archive::kCodeBusy, std::string(kArchiveBusy)});
  }
  RequestCountShare share(handle.request_count);
  return Admission{std::move(handle), std::move(*permit), std::move(share), access.memory_release};
}

boost::asio::awaitable<std::expected<Admission, archive::ArchiveError>> admit_background_job(
    const archive::ArchiveHandle& handle) {
  auto permit = co_await handle.permits->acquire();
  if (!permit) {
    co_return std::unexpected(permit.error() == async::AcquireError::closed
                                  ? archive_stopping()
                                  : archive_worker_failed());
  }
  co_return Admission{handle, std::move(*permit), RequestCountShare{}, nullptr};
}

namespace detail {

boost::asio::awaitable<std::expected<void, archive::ArchiveError>> run_erased_job(
    boost::asio::thread_pool& pool, Admission admission, ErasedWork work,
    std::string_view failure) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  auto cell = std::make_shared<JobCell>();
  cell->wake = wake;
  auto closure = [admission = std::move(admission), work = std::move(work),
                  finish = FailureOnDrop(cell)]() mutable {
    const auto started = std::chrono::steady_clock::now();
    bool ran = false;
    try {
      work(admission.handle);
      ran = true;
    } catch (...) {
      // Reported below as the runner's failure text.
    }
    // The lock is already given back; then the count, then the permit.
    admission.share.release();
    admission.permit.release();
    finish.finish(ran);
    if (admission.memory_release && std::chrono::steady_clock::now() - started >= kHeavyJob) {
      admission.memory_release->request();
    }
  };
  boost::asio::post(pool, std::move(closure));
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [error] = co_await wake->async_receive(token);
  (void)error;
  std::lock_guard lock(cell->mutex);
  if (!cell->ran) co_return std::unexpected(archive_failure(failure));
  co_return std::expected<void, archive::ArchiveError>{};
}

boost::asio::awaitable<std::expected<void, archive::ArchiveError>> run_erased_archive_job(
    ArchiveAccess access, ErasedWork work) {
  auto admission = admit_archive_job(access);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  co_return co_await run_erased_job(*access.pool, std::move(*admission), std::move(work),
                                    archive::kArchiveWorkerFailed);
}

boost::asio::awaitable<std::expected<void, archive::ArchiveError>> run_erased_background_job(
    archive::ArchiveHandle handle, boost::asio::thread_pool& pool, ErasedWork work) {
  auto admission = co_await admit_background_job(handle);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  co_return co_await run_erased_job(pool, std::move(*admission), std::move(work),
                                    archive::kArchiveWorkerFailed);
}

}  // namespace detail

}  // namespace pellucor::runtime
