// Archive work under an archive permit: the one runner that the routes, the backup task, the
// explorer worker and the automatic import all use. `open_archive` gives the handle its
// `kArchivePermits` permits; a job is first admitted (it then holds a permit), then its work runs
// with the connection locked.
//
// Two admissions. A request's is now or never: an archive must be configured ("Archive is
// disabled in local configuration"), one permit is taken without waiting ("Archive is busy; retry
// shortly" when none is free) and the count of running HTTP archive requests, which the automatic
// import gives way to, is raised. Background work waits for its permit in arrival order ("Archive
// is stopping" once the permits are closed) and is not counted.
//
// Two ways to run. On a pool: the permit, the raised count and the lock belong to the work, not
// to its caller. The work is posted to the pool as one closure that owns them and hands its
// result over through a shared cell; the caller only waits for that hand-over, so when a request's
// deadline (408) or a gone client abandons the wait, the work still runs to its end, commits what
// it commits, and only then lowers the count and gives the permit back. A closure that the pool
// drops unrun gives them back as it is destroyed, and a work that throws is reported as "Archive
// worker failed". Or here, on the calling blocking thread (`run_archive_job_here`), for a task
// that already runs on a pool thread and must not wake another for a short step.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "archive/errors.hpp"
#include "archive/handle.hpp"
#include "async/semaphore.hpp"
#include "async/worker_pool.hpp"
#include "platform/memory_release.hpp"

namespace pellucor::runtime {

inline constexpr std::string_view kArchiveDisabled = "Archive is disabled in local configuration";
inline constexpr std::string_view kArchiveBusy = "Archive is busy; retry shortly";

// Opens the archive database (archive_service/read_models.hpp, `open_archive_database`) and
// gives the handle its permits. The error is the open failure's message.
[[nodiscard]] std::expected<archive::ArchiveHandle, std::string> open_archive(
    const std::filesystem::path& path);

[[nodiscard]] archive::ArchiveError archive_stopping();
[[nodiscard]] archive::ArchiveError archive_worker_failed();
// archive_failed with `message`.
[[nodiscard]] archive::ArchiveError archive_failure(std::string_view message);

// The archive as request handlers reach it, fixed for the run.
struct ArchiveAccess {
  // None when no archive is configured.
  std::optional<archive::ArchiveHandle> archive;
  // The blocking pool the jobs run on.
  std::shared_ptr<async::WorkerPool> pool;
  // Asked for a release when a heavy job ends (see kHeavyJob); none asks nothing.
  std::shared_ptr<platform::MemoryRelease> memory_release;
};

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

// What an admitted job owns besides its inputs. Background work has no share of the count and
// asks for no release.
struct Admission {
  archive::ArchiveHandle handle;
  async::SemaphorePermit permit;
  RequestCountShare share;
  std::shared_ptr<platform::MemoryRelease> memory_release;
};

// An export, an import or a rebuild leaves much freed memory behind even when its answer is
// small, and takes at least this long; a quick read leaves next to nothing and asks for nothing.
inline constexpr std::chrono::milliseconds kHeavyJob{20};

// A request's admission: refused at once without an archive or without a free permit (nothing
// else happens then), else the handle, the permit and a raised count.
[[nodiscard]] std::expected<Admission, archive::ArchiveError> admit_archive_job(
    const ArchiveAccess& access);

// Background work's admission: waits in turn for a permit; "Archive is stopping" once the
// permits are closed.
[[nodiscard]] boost::asio::awaitable<std::expected<Admission, archive::ArchiveError>>
admit_background_job(const archive::ArchiveHandle& handle);

// Runs `work(connection)` with the connection locked, on the calling (blocking) thread. An
// exception leaving the work is reported as "Archive worker failed" and poisons the lock. Memory
// that ran out is the exception: the work's own values are gone with the unwinding, and unless
// the work left a transaction open the connection is as sound as before, so only this work fails
// and the archive goes on serving. A failure on an archive whose file has moved says so
// (`explain_moved_archive`).
template <typename Work>
auto run_locked_archive_work(archive::ArchiveConnection& connection, Work& work)
    -> std::invoke_result_t<Work&, archive::Connection&> {
  auto locked = connection.lock();
  if (!locked) return std::unexpected(locked.error());
  try {
    auto result = work(locked->connection());
    if (!result) archive::explain_moved_archive(locked->connection(), result.error());
    return result;
  } catch (const std::bad_alloc&) {
    if (locked->connection().in_transaction()) locked->poison();
    return std::unexpected(archive_worker_failed());
  } catch (...) {
    locked->poison();
    return std::unexpected(archive_worker_failed());
  }
}

// A job's work with its type erased: it runs the job and keeps the job's result where the waiting
// caller finds it. The runner's machinery (the pool, the hand-over, the releases) is compiled
// once, in archive_jobs.cpp, whatever the job; only the storing of the result is per job.
using ErasedWork = std::move_only_function<void(archive::ArchiveHandle&)>;

namespace detail {

// Runs `work` for an admitted job on the pool and waits for its end; `failure` when the work
// threw or was dropped unrun, else nothing (the work then stored its result).
[[nodiscard]] boost::asio::awaitable<std::expected<void, archive::ArchiveError>> run_erased_job(
    async::WorkerPool& pool, Admission admission, ErasedWork work, std::string_view failure);

// Admits the request, then runs `work` as above ("Archive worker failed" on failure).
[[nodiscard]] boost::asio::awaitable<std::expected<void, archive::ArchiveError>>
run_erased_archive_job(ArchiveAccess access, ErasedWork work);

// Waits for a background admission, then runs `work` as above.
[[nodiscard]] boost::asio::awaitable<std::expected<void, archive::ArchiveError>>
run_erased_background_job(archive::ArchiveHandle handle, async::WorkerPool& pool, ErasedWork work);

// The caller's side: the runner's refusal, or the result the work stored.
template <typename Result>
boost::asio::awaitable<Result> collect_result(
    boost::asio::awaitable<std::expected<void, archive::ArchiveError>> run,
    std::shared_ptr<std::optional<Result>> stored) {
  auto ran = co_await std::move(run);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return std::move(**stored);
}

// `work` erased into a callable that stores its result in `stored`.
template <typename Result, typename Work>
ErasedWork storing(std::shared_ptr<std::optional<Result>> stored, Work work) {
  return [stored = std::move(stored), work = std::move(work)](
             archive::ArchiveHandle& handle) mutable { stored->emplace(work(handle)); };
}

// `job(connection)` erased into a callable that runs it locked and stores its result.
template <typename Result, typename Job>
ErasedWork storing_locked(std::shared_ptr<std::optional<Result>> stored, Job job) {
  auto work = [job = std::move(job)](archive::ArchiveHandle& handle) mutable {
    return run_locked_archive_work(*handle.connection, job);
  };
  return storing(std::move(stored), std::move(work));
}

}  // namespace detail

// Runs `work(handle)` for an admitted job on `pool` and waits for its result. `failure` is the
// answer when the work ends without a result (a static text).
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&, archive::ArchiveHandle&>> run_admitted_job(
    async::WorkerPool& pool, Admission admission, Work work, std::string_view failure) {
  using Result = std::invoke_result_t<Work&, archive::ArchiveHandle&>;
  auto stored = std::make_shared<std::optional<Result>>();
  return detail::collect_result<Result>(
      detail::run_erased_job(pool, std::move(admission), detail::storing(stored, std::move(work)),
                             failure),
      stored);
}

// A request's job: `job(connection)` returns `std::expected<T, archive::ArchiveError>` and runs
// on the access's pool with the connection locked ("Archive lock unavailable" when the lock is
// poisoned, and then the job is not called). Returns the job's result or the runner's refusal.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, archive::Connection&>> run_archive_job(
    const ArchiveAccess& access, Job job) {
  using Result = std::invoke_result_t<Job&, archive::Connection&>;
  auto stored = std::make_shared<std::optional<Result>>();
  return detail::collect_result<Result>(
      detail::run_erased_archive_job(access, detail::storing_locked(stored, std::move(job))),
      stored);
}

// Background work's job, as above but admitted in turn and run on `pool`, which must outlive it.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, archive::Connection&>> run_background_archive_job(
    archive::ArchiveHandle handle, async::WorkerPool& pool, Job job) {
  using Result = std::invoke_result_t<Job&, archive::Connection&>;
  auto stored = std::make_shared<std::optional<Result>>();
  return detail::collect_result<Result>(
      detail::run_erased_background_job(std::move(handle), pool,
                                        detail::storing_locked(stored, std::move(job))),
      stored);
}

// Background work's job run on the calling thread, which must be one that may block: admitted in
// turn, then run locked right here, and the permit given back.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, archive::Connection&>> run_archive_job_here(
    const archive::ArchiveHandle& handle, Job job) {
  auto admission = co_await admit_background_job(handle);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  auto result = run_locked_archive_work(*admission->handle.connection, job);
  admission->permit.release();
  co_return result;
}

}  // namespace pellucor::runtime
