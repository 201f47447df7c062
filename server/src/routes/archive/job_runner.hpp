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
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "archive/errors.hpp"
#include "archive/handle.hpp"
#include "async/semaphore.hpp"
#include "frame/app_state.hpp"
#include "platform/memory_release.hpp"
#include "runtime/archive_jobs.hpp"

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

// A job's work with its type erased: it runs the job and keeps the job's result where the waiting
// request finds it. The runner's machinery (the pool, the hand-over, the releases) is compiled
// once, in job_runner.cpp, whatever the job; only the storing of the result is per job.
using ErasedWork = std::move_only_function<void(archive::ArchiveHandle&)>;

namespace detail {

// Runs `work` for an admitted request on the blocking pool and waits for its end; `failure` when
// the work threw or was dropped unrun, else nothing (the work then stored its result).
[[nodiscard]] boost::asio::awaitable<std::expected<void, archive::ArchiveError>> run_erased_job(
    boost::asio::thread_pool& pool, Admission admission, ErasedWork work, std::string_view failure);

// Admits the request, then runs `work` as above ("Archive worker failed" on failure).
[[nodiscard]] boost::asio::awaitable<std::expected<void, archive::ArchiveError>>
run_erased_archive_job(const frame::AppState& state, ErasedWork work);

// The request's side: the runner's refusal, or the result the work stored.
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

}  // namespace detail

// Runs `work(handle)` for an admitted request on the blocking pool and waits for its result.
// `failure` is the answer when the work ends without a result (a static text).
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&, archive::ArchiveHandle&>> run_admitted_job(
    boost::asio::thread_pool& pool, Admission admission, Work work, std::string_view failure) {
  using Result = std::invoke_result_t<Work&, archive::ArchiveHandle&>;
  auto stored = std::make_shared<std::optional<Result>>();
  return detail::collect_result<Result>(
      detail::run_erased_job(pool, std::move(admission), detail::storing(stored, std::move(work)),
                             failure),
      stored);
}

// The runner: `job(connection)` returns `std::expected<T, archive::ArchiveError>` and runs with
// the connection locked ("Archive lock unavailable" when the lock is poisoned, and then the job
// is not called). Returns the job's result or the runner's own refusal.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&, archive::Connection&>> run_archive_job(
    const frame::AppState& state, Job job) {
  using Result = std::invoke_result_t<Job&, archive::Connection&>;
  auto stored = std::make_shared<std::optional<Result>>();
  auto work = [job = std::move(job)](archive::ArchiveHandle& handle) mutable {
    return runtime::run_locked_archive_work(*handle.connection, job);
  };
  return detail::collect_result<Result>(
      detail::run_erased_archive_job(state, detail::storing(stored, std::move(work))), stored);
}

}  // namespace pellucor::archive_http
