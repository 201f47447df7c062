// The archive handle: permits handed to background waiters in arrival order, HTTP-style
// try-acquire refused while they queue, and the lock poisoned by a failed holder but not by
// memory that ran out between statements.
#include "runtime/archive_jobs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <new>
#include <stdexcept>

#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "server/archive/archive_test_support.hpp"

namespace pellucor::runtime {
namespace {

using test::TempDir;

// Every permit is taken through try_acquire before any job starts, so all three jobs reach the
// permit queue before any permit is free and the order of the handoff can be observed.
TEST(ArchiveHandle, PermitsGoToWaitersInArrivalOrderBeforeTryAcquire) {
  TempDir dir("archive");
  auto handle = open_archive(dir / "archive.sqlite3");
  ASSERT_TRUE(handle);
  std::vector<async::SemaphorePermit> held;
  for (std::uint64_t i = 0; i < archive::kArchivePermits; ++i) {
    auto permit = handle->permits->try_acquire();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  // With every permit held, one more try_acquire is refused; the jobs below have nothing to take
  // until held is released.
  EXPECT_FALSE(handle->permits->try_acquire());

  boost::asio::io_context io;
  async::mark_one_thread(io);
  // One worker thread, so the three jobs' work runs one after another; value() throws and ends the
  // test if the pool cannot start.
  const auto pool_owner = async::WorkerPool::start(1).value();
  async::WorkerPool& pool = *pool_owner;
  std::vector<int> order;
  // order is appended from inside the work given to the pool, so each append is taken under
  // order_mutex.
  std::mutex order_mutex;
  // finished is only changed in the coroutine bodies, which resume when poll or run_one runs them
  // on this thread, so it needs no lock.
  int finished = 0;
  for (int job = 0; job < 3; ++job) {
    boost::asio::co_spawn(
        io,
        [&, job]() -> boost::asio::awaitable<void> {
          auto result = co_await run_background_archive_job(
              *handle, pool,
              [&,
               job](archive::Connection& connection) -> std::expected<int, archive::ArchiveError> {
                std::lock_guard lock(order_mutex);
                order.push_back(job);
                // The query makes each job really use the connection it was granted; a failed
                // count becomes an error, and EXPECT_TRUE(result) then fails.
                auto count = connection.query_int("SELECT count(*) FROM games");
                if (!count) return std::unexpected(archive::archive_failed());
                return job;
              });
          EXPECT_TRUE(result);
          ++finished;
        },
        boost::asio::detached);
  }
  // Every job runs until it waits for a permit: in the order they were spawned, they arrive.
  io.poll();
  // poll returns once no handler is ready and leaves io stopped, so restart is needed or the
  // run_one calls below would return at once.
  io.restart();
  // Three background jobs wait; a released permit goes to them, never to a try-acquire.
  EXPECT_EQ(finished, 0);
  // Destroying one held permit frees it while three jobs wait; it goes to job 0, so the
  // try_acquire just after is still refused.
  held.pop_back();
  EXPECT_FALSE(handle->permits->try_acquire());
  // Freeing the other permits lets jobs 1 and 2 through; run_one drives one handler at a time
  // until all three have counted themselves finished.
  held.clear();
  while (finished < 3) io.run_one();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // After all three jobs, held is empty and every permit taken by a job has come back, so the
  // count is kArchivePermits again.
  EXPECT_EQ(handle->permits->available(), archive::kArchivePermits);
}

TEST(ArchiveHandle, FailedHolderPoisonsTheLock) {
  TempDir dir("archive");
  auto handle = open_archive(dir / "archive.sqlite3");
  ASSERT_TRUE(handle);
  boost::asio::io_context io;
  async::mark_one_thread(io);
  const auto pool_owner = async::WorkerPool::start(1).value();
  async::WorkerPool& pool = *pool_owner;
  std::vector<std::expected<int, archive::ArchiveError>> results;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The first job throws; the assertions below show it comes back as an error carrying
        // kArchiveWorkerFailed and does not leave the coroutine as an exception.
        results.push_back(co_await run_background_archive_job(
            *handle, pool, [](archive::Connection&) -> std::expected<int, archive::ArchiveError> {
              throw std::runtime_error("fault during an operation");
            }));
        // co_await sequences this second, harmless job after the first has ended, so it meets the
        // lock exactly as the fault left it.
        results.push_back(co_await run_background_archive_job(
            *handle, pool,
            [](archive::Connection&) -> std::expected<int, archive::ArchiveError> { return 1; }));
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message, archive::kArchiveWorkerFailed);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(),
            (archive::ArchiveError{archive::kCodeArchiveFailed,
                                   std::string(archive::kArchiveLockUnavailable)}));
  // The poison holds beyond the job runner: a direct lock() is refused as well, yet the permits
  // taken by both jobs were still given back.
  EXPECT_TRUE(handle->connection->poisoned());
  EXPECT_FALSE(handle->connection->lock());
  EXPECT_EQ(handle->permits->available(), archive::kArchivePermits);
}

// Memory that runs out fails the work it ran out in ("Archive worker failed"), and the archive
// goes on serving; only a transaction the work left open poisons the lock, as any other fault
// does. The failure is injected by the work itself.
TEST(ArchiveHandle, MemoryRunningOutPoisonsTheLockOnlyInsideATransaction) {
  struct Case {
    const char* name;
    bool transaction_open;
  };
  // Each case builds its own directory, handle, io_context and pool, so a lock poisoned in one
  // case cannot reach the other.
  for (const Case& c : {Case{"between statements", false}, Case{"inside a transaction", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("archive");
    auto handle = open_archive(dir / "archive.sqlite3");
    ASSERT_TRUE(handle);
    boost::asio::io_context io;
    async::mark_one_thread(io);
    const auto pool_owner = async::WorkerPool::start(1).value();
    async::WorkerPool& pool = *pool_owner;
    std::vector<std::expected<int, archive::ArchiveError>> results;
    auto failing =
        [&c](archive::Connection& connection) -> std::expected<int, archive::ArchiveError> {
      // If BEGIN itself fails the work returns 0 instead of throwing; results[0] then holds a
      // value and ASSERT_FALSE stops the case, not a misleading poison check.
      if (c.transaction_open && !connection.execute("BEGIN")) return 0;
      // Thrown after BEGIN, the failure leaves a transaction open; in the other case no statement
      // is running when it is thrown.
      throw std::bad_alloc();
    };
    auto later = [](archive::Connection& connection) -> std::expected<int, archive::ArchiveError> {
      auto games = connection.query_int("SELECT count(*) FROM games");
      // A default error makes ASSERT_TRUE(results[1]) fail in the case where the lock should stay
      // usable.
      if (!games) return std::unexpected(archive::ArchiveError{});
      // No game is stored, so the count is 0 and the job returns 0 + 1 = 1; the check below tells
      // this real result apart from a default value.
      return static_cast<int>(*games) + 1;
    };
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          results.push_back(co_await run_background_archive_job(*handle, pool, failing));
          results.push_back(co_await run_background_archive_job(*handle, pool, later));
        },
        boost::asio::detached);
    io.run();
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error(),
              (archive::ArchiveError{archive::kCodeArchiveFailed,
                                     std::string(archive::kArchiveWorkerFailed)}));
    // The lock is poisoned exactly when the work left a transaction open: false between
    // statements, true inside a transaction.
    EXPECT_EQ(handle->connection->poisoned(), c.transaction_open);
    if (c.transaction_open) {
      ASSERT_FALSE(results[1]);
      EXPECT_EQ(results[1].error().message, archive::kArchiveLockUnavailable);
    } else {
      ASSERT_TRUE(results[1]);
      EXPECT_EQ(*results[1], 1);
    }
    EXPECT_EQ(handle->permits->available(), archive::kArchivePermits);
  }
}

}  // namespace
}  // namespace pellucor::runtime
