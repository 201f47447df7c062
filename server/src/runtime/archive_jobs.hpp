// The asynchronous side of the archive handle: `open_archive` (the archive core's open plus the
// four archive permits) and `run_background_archive_job`, the way background tasks (the backup
// task, the explorer worker, the automatic import) get archive work done: wait in arrival order
// for a permit, then run the work on the blocking pool with the connection locked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>

#include "archive/handle.hpp"
#include "async/semaphore.hpp"

namespace pellucor::runtime {

// Opens the archive database (archive_service/read_models.hpp, `open_archive_database`) and gives
// the handle its `kArchivePermits` permits. The error is the open failure's message.
[[nodiscard]] std::expected<archive::ArchiveHandle, std::string> open_archive(
    const std::filesystem::path& path);

[[nodiscard]] archive::ArchiveError archive_stopping();
[[nodiscard]] archive::ArchiveError archive_worker_failed();

// Runs `work(connection)` with the connection locked, on the calling (blocking) thread. An
// exception leaving the work poisons the lock and is reported as "Archive worker failed"; a
// failure on an archive whose file has moved says so (`explain_moved_archive`).
template <typename Work>
auto run_locked_archive_work(archive::ArchiveConnection& connection, Work& work)
    -> std::invoke_result_t<Work&, archive::Connection&> {
  auto locked = connection.lock();
  if (!locked) return std::unexpected(locked.error());
  try {
    auto result = work(locked->connection());
    if (!result) archive::explain_moved_archive(locked->connection(), result.error());
    return result;
  } catch (...) {
    locked->poison();
    return std::unexpected(archive_worker_failed());
  }
}

// `work` takes `archive::Connection&` and returns `std::expected<T, ArchiveError>`. The permit and
// the lock belong to the work on the blocking thread: a caller that stops waiting does not stop the
// work, which gives both back when it ends.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&, archive::Connection&>>
run_background_archive_job(archive::ArchiveHandle handle, boost::asio::thread_pool& pool,
                           Work work) {
  auto permit = co_await handle.permits->acquire();
  if (!permit) {
    if (permit.error() == async::AcquireError::closed)
      co_return std::unexpected(archive_stopping());
    co_return std::unexpected(archive_worker_failed());
  }
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries while
  // the operation still runs.
  auto job = [connection = handle.connection, permit = std::move(*permit),
              work = std::move(work)]() mutable
      -> boost::asio::awaitable<std::invoke_result_t<Work&, archive::Connection&>> {
    auto result = run_locked_archive_work(*connection, work);
    permit.release();
    co_return result;
  };
  try {
    co_return co_await boost::asio::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
  } catch (...) {
    co_return std::unexpected(archive_worker_failed());
  }
}

}  // namespace pellucor::runtime
