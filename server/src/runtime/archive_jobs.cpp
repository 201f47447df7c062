// The archive permits, the admissions and the runner (see archive_jobs.hpp).
#include "runtime/archive_jobs.hpp"

#include "archive_service/read_models.hpp"
#include "async/blocking.hpp"

namespace pellucor::runtime {

// Opens the database and gives the handle a new semaphore of kArchivePermits slots; on failure
// only the error's message is kept.
std::expected<archive::ArchiveHandle, std::string> open_archive(const std::filesystem::path& path) {
  auto handle = archive_service::open_archive_database(path);
  if (!handle) return std::unexpected(std::move(handle.error().message));
  handle->permits = async::AsyncSemaphore::create(archive::kArchivePermits);
  return std::move(*handle);
}

// Stopping is reported with the busy code, the same code used when no permit is free.
archive::ArchiveError archive_stopping() {
  return archive::ArchiveError{archive::kCodeBusy, std::string(archive::kArchiveStopping)};
}

archive::ArchiveError archive_worker_failed() {
  return archive_failure(archive::kArchiveWorkerFailed);
}

archive::ArchiveError archive_failure(std::string_view message) {
  return archive::ArchiveError{archive::kCodeArchiveFailed, std::string(message)};
}

// Construction counts this share in and release counts it out once; a null count makes both do
// nothing.
RequestCountShare::RequestCountShare(std::shared_ptr<std::atomic<std::uint64_t>> count)
    : count_(std::move(count)) {
  if (count_) count_->fetch_add(1);
}

// Releases this share's own count before taking the other's. The moved-from pointer is left null,
// so its later release does nothing, and self-assignment changes nothing.
RequestCountShare& RequestCountShare::operator=(RequestCountShare&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

// std::exchange clears the pointer first, so repeated calls decrement the count only once.
void RequestCountShare::release() {
  if (auto count = std::exchange(count_, nullptr)) count->fetch_sub(1);
}

// Request admission never waits: a disabled archive or a lack of free permits fails at once. The
// request count is raised only after a permit is held.
std::expected<Admission, archive::ArchiveError> admit_archive_job(const ArchiveAccess& access) {
  if (!access.archive) {
    return std::unexpected(
        archive::ArchiveError{archive::kCodeArchiveDisabled, std::string(kArchiveDisabled)});
  }
  archive::ArchiveHandle handle = *access.archive;
  // A handle without a semaphore is treated as busy.
  auto permit = handle.permits ? handle.permits->try_acquire() : std::nullopt;
  if (!permit) {
    return std::unexpected(archive::ArchiveError{archive::kCodeBusy, std::string(kArchiveBusy)});
  }
  RequestCountShare share(handle.request_count);
  return Admission{std::move(handle), std::move(*permit), std::move(share), access.memory_release};
}

boost::asio::awaitable<std::expected<Admission, archive::ArchiveError>> admit_background_job(
    const archive::ArchiveHandle& handle) {
  // Background jobs wait for a permit instead. A closed semaphore means stopping and any other
  // acquire error means worker failure; their admission carries no count share and no memory
  // release.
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
    async::WorkerPool& pool, Admission admission, ErasedWork work, std::string_view failure) {
  // Read only after a hand-over that ran, which makes the work's writes visible.
  auto ran = std::make_shared<bool>(false);
  // The closure owns the admission, so the count share and the permit are returned on the pool
  // thread when the work ends, whether it returned or threw.
  auto closure = [admission = std::move(admission), work = std::move(work),
                  ran]() mutable noexcept {
    const auto started = std::chrono::steady_clock::now();
    // An exception leaves ran false, which the caller maps to the failure text.
    try {
      work(admission.handle);
      *ran = true;
    } catch (...) {
      // Reported below as the runner's failure text.
    }
    // The lock is already given back; then the count, then the permit.
    admission.share.release();
    admission.permit.release();
    // Timed from the start of the work: a job lasting at least kHeavyJob asks for a memory
    // release, when one was given.
    if (admission.memory_release && std::chrono::steady_clock::now() - started >= kHeavyJob) {
      admission.memory_release->request();
    }
  };
  const boost::asio::any_io_executor executor = pool.get_executor();
  const auto end = co_await async::hand_over(executor, std::move(closure));
  // Fails when the hand-over did not run the closure or when the work threw.
  if (end != async::HandOverEnd::ran || !*ran) co_return std::unexpected(archive_failure(failure));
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
    archive::ArchiveHandle handle, async::WorkerPool& pool, ErasedWork work) {
  auto admission = co_await admit_background_job(handle);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  co_return co_await run_erased_job(pool, std::move(*admission), std::move(work),
                                    archive::kArchiveWorkerFailed);
}

}  // namespace detail

}  // namespace pellucor::runtime
