// The explorer indexing worker (see worker.hpp).
#include "routes/explorer/worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "explorer/indexing.hpp"
#include "frame/app_state.hpp"
#include "frame/archive_jobs.hpp"

namespace pellucor::explorer {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Waits `kWorkerPause`, raced against the shutdown signal; true when the pause ran out first.
awaitable<bool> pause_unless_stopping(const frame::SharedHandles& handles) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kWorkerPause);
  auto first =
      co_await (timer.async_wait(asio::as_tuple(use_awaitable)) || handles.shutdown->wait_set());
  co_return first.index() == 0 && !handles.shutdown->is_set();
}

enum class Step { written, queue_empty, failed };

// One game: take, parse, write. `written` also when the game was found changed and skipped, so
// the next one follows without a pause.
awaitable<Step> index_one_game(const archive::ArchiveHandle& archive, asio::thread_pool& pool) {
  auto take = [](archive::Connection& connection) { return take_next_explorer_game(connection); };
  auto taken = co_await archive::run_background_archive_job(archive, pool, std::move(take));
  if (!taken) co_return Step::failed;
  if (!*taken) co_return Step::queue_empty;
  auto game = std::make_shared<const QueuedGame>(std::move(**taken));

  // Parsing holds neither a permit nor the lock: HTTP requests go on meanwhile.
  auto parse = [game]() -> awaitable<ParseResult> { co_return parse_queued_game(*game); };
  std::shared_ptr<const ParseResult> parsed;
  try {
    parsed = std::make_shared<const ParseResult>(
        co_await asio::co_spawn(pool, std::move(parse), use_awaitable));
  } catch (...) {
    co_return Step::failed;  // the game stays queued and is taken again after the pause
  }

  auto write = [game, parsed](archive::Connection& connection) {
    return write_indexed_game(connection, *game, *parsed);
  };
  auto written = co_await archive::run_background_archive_job(archive, pool, std::move(write));
  co_return written ? Step::written : Step::failed;
}

// Planner statistics follow the index: checked once at start (an archive indexed by an older
// build has none) and again whenever a backlog has been worked off. A failure only means the
// check runs again after the next backlog.
awaitable<void> refresh_statistics(const archive::ArchiveHandle& archive, asio::thread_pool& pool) {
  auto refresh = [](archive::Connection& connection) {
    return refresh_explorer_statistics(connection);
  };
  (void)co_await archive::run_background_archive_job(archive, pool, std::move(refresh));
}

}  // namespace

awaitable<void> run_explorer_worker(async::SemaphorePermit permit, frame::SharedHandles handles,
                                    archive::ArchiveHandle archive, asio::thread_pool& pool) {
  auto executor = co_await asio::this_coro::executor;
  bool statistics_due = true;
  while (!handles.shutdown->is_set()) {
    Step step = Step::failed;
    try {
      step = co_await index_one_game(archive, pool);
      if (step == Step::queue_empty && statistics_due) {
        co_await refresh_statistics(archive, pool);
        statistics_due = false;
        frame::release_memory_after_work(handles);
      }
    } catch (...) {
      step = Step::failed;
    }
    if (step == Step::written) {
      statistics_due = true;
      // A long backlog must not starve the other tasks of the pool.
      co_await asio::post(executor, use_awaitable);
      continue;
    }
    if (!co_await pause_unless_stopping(handles)) break;
  }
  permit.release();
}

void spawn_explorer_worker(const frame::SharedHandles& handles,
                           const archive::ArchiveHandle& archive,
                           asio::thread_pool& blocking_pool) {
  auto permit = handles.explorer_permit->try_acquire();
  if (!permit) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kOneWorkerPerServer.size()),
                 kOneWorkerPerServer.data());
    std::fflush(stderr);
    std::abort();
  }
  auto worker = run_explorer_worker(std::move(*permit), frame::clone_shared_handles(handles),
                                    archive, blocking_pool);
  asio::co_spawn(blocking_pool.get_executor(), std::move(worker), asio::detached);
}

}  // namespace pellucor::explorer
