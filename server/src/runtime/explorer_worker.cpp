// The explorer indexing worker (see explorer_worker.hpp).
#include "runtime/explorer_worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "async/pool_executor.hpp"
#include "async/worker_pool.hpp"
#include "explorer/indexing.hpp"
#include "explorer/space_reserve.hpp"
#include "runtime/archive_jobs.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::runtime {

namespace asio = boost::asio;
using archive::ArchiveError;
using asio::awaitable;
using asio::use_awaitable;
using explorer::begin_backlog_settings;
using explorer::ConnectionSettings;
using explorer::CycleEnd;
using explorer::DiskReader;
using explorer::end_backlog_settings;
using explorer::kRoomPoll;
using explorer::parse_queued_game;
using explorer::ParseResult;
using explorer::QueuedGame;
using explorer::refresh_explorer_statistics;
using explorer::SpaceReserve;
using explorer::take_next_explorer_game;
using explorer::write_indexed_game;

namespace {

// The worker's pause. An empty queue is polled twice a second for as long as the service runs,
// so the pause is one timer wait and nothing more: racing a fresh shutdown waiter against every
// pause cost three thread wake-ups per poll, more than the poll itself. The shutdown signal
// cancels the timer instead (`stop_pauses_at_shutdown`); the worker and that task share one
// strand, so the timer is never used by two threads at once.
awaitable<bool> pause_unless_stopping(asio::steady_timer& timer, const SharedHandles& handles,
                                      std::chrono::milliseconds pause) {
  // The signal is set before the task that cancels the timer is woken: read here, it covers a
  // signal that came after that task's last cancellation.
  if (handles.shutdown->is_set()) co_return false;
  timer.expires_after(pause);
  (void)co_await timer.async_wait(asio::as_tuple(use_awaitable));
  co_return !handles.shutdown->is_set();
}

awaitable<void> stop_pauses_at_shutdown(std::shared_ptr<asio::steady_timer> timer,
                                        std::shared_ptr<async::ShutdownWatch> shutdown) {
  co_await shutdown->wait_set();
  timer->cancel();
}

// Each archive step of the worker waits in turn for a permit with the other background work,
// then runs under the lock. The worker runs on a thread of the blocking pool, so its steps run
// right here rather than on another thread of it: a poll of the empty queue, twice a second for
// as long as the service runs, then wakes no other thread.
//
// One game: take, parse, write. `written` also when the game was found changed and skipped, so
// the next one follows without a pause. The first write of a backlog gives the connection its
// backlog settings and keeps in `backlog` what they replaced. The free space is read once a game
// is at hand, so an empty queue never reads the disk and a game is not parsed for nothing; the
// game stays queued until there is room for it.
awaitable<CycleEnd> index_one_game(const archive::ArchiveHandle& archive,
                                   std::optional<ConnectionSettings>& backlog,
                                   SpaceReserve& space) {
  auto take = [](archive::Connection& connection) { return take_next_explorer_game(connection); };
  auto taken = co_await run_archive_job_here(archive, std::move(take));
  if (!taken) co_return CycleEnd::failed;
  if (!*taken) co_return CycleEnd::queue_empty;
  const QueuedGame& game = **taken;
  if (!space.room_to_write()) co_return CycleEnd::no_room;

  // Parsing holds neither a permit nor the lock: HTTP requests go on meanwhile.
  ParseResult parsed;
  try {
    parsed = parse_queued_game(game);
  } catch (...) {
    co_return CycleEnd::failed;  // the game stays queued and is taken again after the pause
  }

  bool out_of_space = false;
  auto write = [&game, &parsed, &backlog, &out_of_space](archive::Connection& connection) {
    // Without them the game is written all the same, only more slowly.
    if (!backlog) {
      if (auto before = begin_backlog_settings(connection)) backlog = *before;
    }
    const std::uint64_t full_before = connection.disk_full_failures();
    auto written = write_indexed_game(connection, game, parsed);
    out_of_space = connection.disk_full_failures() != full_before;
    return written;
  };
  auto written = co_await run_archive_job_here(archive, std::move(write));
  if (written) co_return CycleEnd::written;
  co_return out_of_space ? CycleEnd::out_of_space : CycleEnd::failed;
}

// Once the queue is empty. Planner statistics follow the index: checked once at start (an
// archive indexed by an older build has none) and again whenever a backlog has been worked off;
// then the connection gets back the settings the backlog replaced. True when a backlog was
// settled.
std::expected<bool, ArchiveError> settle_backlog_settings(
    archive::Connection& connection, std::optional<ConnectionSettings>& backlog) {
  auto refreshed = refresh_explorer_statistics(connection);
  if (!refreshed) return refreshed;
  if (!backlog) return false;
  if (auto ended = end_backlog_settings(connection, *backlog); !ended) {
    return archive::archive_failure(ended);
  }
  backlog.reset();
  return true;
}

// Settles under the lock. A failure only means both run again after the next pause; true when it
// was for want of disk space. The memory of the backlog's larger page cache goes back to the
// system on the memory release's own thread, which the caller asks: trimming a large heap takes
// seconds, and here it would hold a thread of the blocking pool.
awaitable<bool> settle_after_backlog(const archive::ArchiveHandle& archive,
                                     std::optional<ConnectionSettings>& backlog) {
  bool out_of_space = false;
  auto settle = [&backlog, &out_of_space](archive::Connection& connection) {
    const std::uint64_t full_before = connection.disk_full_failures();
    auto settled = settle_backlog_settings(connection, backlog);
    out_of_space = connection.disk_full_failures() != full_before;
    return settled;
  };
  (void)co_await run_archive_job_here(archive, std::move(settle));
  co_return out_of_space;
}

awaitable<void> index_until_stopped(const SharedHandles& handles,
                                    const archive::ArchiveHandle& archive,
                                    asio::steady_timer& pause, SpaceReserve& space) {
  auto executor = co_await asio::this_coro::executor;
  bool statistics_due = true;
  std::optional<ConnectionSettings> backlog;
  while (!handles.shutdown->is_set()) {
    // Out of room, the worker only reads the disk, every `kRoomPoll`, until there is room again.
    if (space.waiting() && !space.room_again()) {
      if (!co_await pause_unless_stopping(pause, handles, kRoomPoll)) break;
      continue;
    }
    CycleEnd end = CycleEnd::failed;
    try {
      end = co_await index_one_game(archive, backlog, space);
      if (end == CycleEnd::queue_empty && (statistics_due || backlog)) {
        if (co_await settle_after_backlog(archive, backlog)) end = CycleEnd::out_of_space;
        statistics_due = false;
        release_memory_after_work(handles);
      }
    } catch (...) {
      end = CycleEnd::failed;
    }
    if (end == CycleEnd::written) {
      statistics_due = true;
      // A long backlog must not starve the other tasks of the pool.
      co_await asio::post(executor, use_awaitable);
      continue;
    }
    if (end == CycleEnd::out_of_space) space.disk_full();
    if (!co_await pause_unless_stopping(pause, handles,
                                        space.waiting() ? kRoomPoll : kExplorerWorkerPause)) {
      break;
    }
  }
}

}  // namespace

awaitable<void> run_explorer_worker(async::SemaphorePermit permit, SharedHandles handles,
                                    archive::ArchiveHandle archive, DiskReader read_disk) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto pause = std::make_shared<asio::steady_timer>(executor);
  SpaceReserve space(std::move(read_disk), handles.indexing_space);
  co_await (index_until_stopped(handles, archive, *pause, space) &&
            stop_pauses_at_shutdown(pause, handles.shutdown));
  permit.release();
}

void spawn_explorer_worker(const SharedHandles& handles, const archive::ArchiveHandle& archive,
                           async::WorkerPool& blocking_pool, DiskReader read_disk,
                           async::EscapeHandler on_escape) {
  auto permit = handles.explorer_permit->try_acquire();
  if (!permit) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kOneWorkerPerServer.size()),
                 kOneWorkerPerServer.data());
    std::fflush(stderr);
    std::abort();
  }
  auto worker = run_explorer_worker(std::move(*permit), clone_shared_handles(handles), archive,
                                    std::move(read_disk));
  asio::co_spawn(async::make_pool_strand(blocking_pool.get_executor()), std::move(worker),
                 [on_escape = std::move(on_escape)](const std::exception_ptr& exception) {
                   async::report_task_end(exception, on_escape);
                 });
}

}  // namespace pellucor::runtime
