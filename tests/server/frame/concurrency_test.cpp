// The async semaphore, the shutdown watch, engine activity and update quiescence, driven on a
// real io_context; the loops of upgraded connections and the executors their tasks run on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "async/semaphore.hpp"
#include "async/shutdown_watch.hpp"
#include "engine/serial_executor.hpp"
#include "frame/app_state.hpp"
#include "serving/build_router.hpp"
#include "serving/connection_loops.hpp"

namespace pellucor::frame {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using async::AcquireError;
using async::AsyncSemaphore;
using async::ShutdownWatch;
using serving::build_router;
using serving::choose_backup_folder;

// Runs `body` to completion on a fresh io_context.
template <typename F>
void run_coroutine(F body) {
  // io.run returns only once no handler or coroutine is pending, so detached coroutines started
  // inside the body must also finish. The stored exception is rethrown after run, so gtest sees it
  // as a test error.
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// On the test's one thread, a pause lets the coroutines that are ready run first (their
// handlers are queued before the timer expires), and in a race it is the side that wins when
// the other never completes: neither depends on the machine's speed.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncSemaphore, TryAcquireTakesAllRequestedOrNone) {
  auto semaphore = AsyncSemaphore::create(3);
  // Takes two of three permits. A later try for two finds only one and takes nothing, leaving
  // available at 1.
  auto two = semaphore->try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_FALSE(semaphore->try_acquire(2));
  EXPECT_EQ(semaphore->available(), 1u);
  // Taking everything fails while any single permit is held.
  EXPECT_FALSE(semaphore->try_acquire_all());
  two->release();
  EXPECT_EQ(semaphore->available(), 3u);
  {
    // The permits go back when this object is destroyed at the end of the block, without an
    // explicit release.
    auto all = semaphore->try_acquire_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(semaphore->available(), 0u);
  }
  EXPECT_EQ(semaphore->available(), 3u);  // dropped permits come back
}

TEST(AsyncSemaphore, WaitersAreServedInOrderAndBeforeTryAcquire) {
  auto semaphore = AsyncSemaphore::create(2);
  std::vector<int> order;
  run_coroutine([&]() -> asio::awaitable<void> {
    // Both permits are held before the waiters are spawned, so each of them has to queue.
    auto held = semaphore->try_acquire(2);
    auto executor = co_await asio::this_coro::executor;
    // The acquire_all waiter is spawned first and so queues first; the acquire(1) waiter queues
    // behind it.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto all = co_await semaphore->acquire_all();
          EXPECT_TRUE(all);
          order.push_back(1);
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          auto one = co_await semaphore->acquire(1);
          EXPECT_TRUE(one);
          order.push_back(2);
        },
        asio::detached);
    co_await sleep_for(10ms);
    // The release lets the first waiter take both permits. The acquire(1) waiter only gets one
    // when all is destroyed at the end of the first coroutine, which gives the order 1 then 2.
    held->release();
    // A waiter is queued for everything: a newcomer may not slip in before it.
    EXPECT_FALSE(semaphore->try_acquire(1));
    co_await sleep_for(10ms);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Both waiters have dropped their permits by now, so the two are back.
  EXPECT_EQ(semaphore->available(), 2u);
}

TEST(AsyncSemaphore, CancelledWaitLeavesNoPermitBehind) {
  auto semaphore = AsyncSemaphore::create(1);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto held = semaphore->try_acquire();
    // The || operator resumes with whichever side finishes first and cancels the other. Index 1
    // means the timer won, and the queued acquire was cancelled.
    auto raced = co_await (semaphore->acquire() || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
    // After the release the permit stays available instead of going to the cancelled waiter.
    held->release();
    EXPECT_EQ(semaphore->available(), 1u);
    EXPECT_TRUE(semaphore->try_acquire());  // no stale waiter blocks the queue
  });
}

TEST(AsyncSemaphore, CloseWakesWaitersAndRefusesNewOnes) {
  auto semaphore = AsyncSemaphore::create(1);
  std::optional<AcquireError> woken;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto held = semaphore->try_acquire();
    // The spawned waiter queues behind the held permit and is still waiting when close runs.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto result = co_await semaphore->acquire();
          if (!result) woken = result.error();
        },
        asio::detached);
    co_await sleep_for(5ms);
    // close wakes the queued waiter with AcquireError::closed, which the waiter stores in woken.
    semaphore->close();
    co_await sleep_for(5ms);
    // After close an acquire fails at once instead of waiting.
    auto after = co_await semaphore->acquire();
    EXPECT_FALSE(after);
    EXPECT_FALSE(semaphore->try_acquire());
  });
  EXPECT_EQ(woken, AcquireError::closed);
}

TEST(ShutdownWatch, WakesEveryWaiterAndReturnsAtOnceOnceSet) {
  auto watch = ShutdownWatch::create();
  int woken = 0;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      // Three waiters queue before set; the first pause shows that none of them wakes early.
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            co_await watch->wait_set();
            ++woken;
          },
          asio::detached);
    }
    co_await sleep_for(5ms);
    EXPECT_EQ(woken, 0);
    watch->set();
    co_await sleep_for(5ms);
    EXPECT_EQ(woken, 3);
    co_await watch->wait_set();  // already true: returns at once
    // `changed` waits for the next set, even though the value is already true.
    auto raced = co_await (watch->changed() || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
  });
  EXPECT_TRUE(watch->is_set());
}

TEST(EngineActivity, BusyFlagCountsOncePerSessionAndDropUncounts) {
  auto activity = std::make_shared<EngineActivity>();
  const auto start = EngineActivity::Clock::now();
  EXPECT_TRUE(engines_quiet_at(*activity, start));  // quiet from the first instant
  {
    EngineActivityGuard guard(activity);
    // Setting the flag twice on one guard counts the session once, and clearing it twice does not
    // go below zero.
    set_engine_active(guard, true);
    set_engine_active(guard, true);
    EXPECT_EQ(activity->active.load(), 1);
    set_engine_active(guard, false);
    set_engine_active(guard, false);
    EXPECT_EQ(activity->active.load(), 0);
    // The guard is left active here, and destroying it at the end of the block takes the count
    // back to zero.
    set_engine_active(guard, true);
  }
  EXPECT_EQ(activity->active.load(), 0);
  const auto last = activity->last_change;
  // The engines count as quiet exactly two seconds after the last change and not one millisecond
  // sooner. A time before the last change is not quiet.
  EXPECT_TRUE(engines_quiet_at(*activity, last + 2s));
  EXPECT_FALSE(engines_quiet_at(*activity, last + 2s - 1ms));
  EXPECT_FALSE(engines_quiet_at(*activity, last - 1s));
}

// Configuration for these tests: a 64-character owner credential, port 0 on the loopback address,
// and the archive turned off.
host::Config test_config() {
  host::Config config = host::default_configuration(false);
  config.owner_credential = std::string(64, 'a');
  config.listen = "127.0.0.1:0";
  config.archive.reset();
  return config;
}

TEST(UpdateQuiescence, AllOrNothing) {
  auto built = build_router(test_config(), std::nullopt);
  ASSERT_TRUE(built) << built.error();
  const SharedHandles& handles = built->handles;
  {
    // Success takes every engine slot, the engine setup permit and the import permit at once, and
    // leaving the block returns them all.
    auto quiet = try_acquire_update_quiescence(handles);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(handles.engine_slots->available(), 0u);
    EXPECT_EQ(handles.engine_setup_permit->available(), 0u);
    EXPECT_EQ(handles.import_queue.import_permit->available(), 0u);
  }
  EXPECT_EQ(handles.engine_slots->available(), handles.max_processes);
  {
    // With one engine slot held the attempt fails and leaves the other permits untouched, so a
    // failed attempt keeps nothing.
    auto session = handles.engine_slots->try_acquire();
    EXPECT_FALSE(try_acquire_update_quiescence(handles));
    EXPECT_EQ(handles.engine_setup_permit->available(), 1u);
    EXPECT_EQ(handles.import_queue.import_permit->available(), 1u);
  }
  {
    auto import_batch = handles.import_queue.import_permit->try_acquire();
    EXPECT_FALSE(try_acquire_update_quiescence(handles));
    EXPECT_EQ(handles.engine_slots->available(), handles.max_processes);
    EXPECT_EQ(handles.engine_setup_permit->available(), 1u);
  }
  {
    // A held backup permit also blocks quiescence.
    auto backup = handles.backup_state.permit->try_acquire();
    EXPECT_FALSE(try_acquire_update_quiescence(handles));
  }
  // Once shutdown is set, the attempt fails even though every permit is free.
  handles.shutdown->set();
  EXPECT_FALSE(try_acquire_update_quiescence(handles));
}

TEST(BuildRouter, BackupFolderFollowsConfiguration) {
  host::Config config = test_config();
  // Without an archive there is no backup folder. With one, backups go in a backups folder beside
  // the archive file, which is relative when the archive path is, and an explicit backup_directory
  // overrides both.
  EXPECT_EQ(choose_backup_folder(config), std::nullopt);
  config.archive = "/data/archive/archive.sqlite3";
  EXPECT_EQ(choose_backup_folder(config), std::filesystem::path("/data/archive/backups"));
  config.archive = "archive.sqlite3";
  EXPECT_EQ(choose_backup_folder(config), std::filesystem::path("backups"));
  config.backup_directory = "/elsewhere";
  EXPECT_EQ(choose_backup_folder(config), std::filesystem::path("/elsewhere"));
}

TEST(BuildRouter, InvalidConfigurationIsRefusedUnchanged) {
  host::Config config = test_config();
  // An empty origin list fails validation, and build_router passes that error on unchanged.
  config.allowed_origins.clear();
  auto built = build_router(config, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), host::validate_configuration(config).error());
}

// The thread that runs a handler posted to `executor`.
std::thread::id thread_of(const asio::any_io_executor& executor) {
  // Blocks the calling thread until the posted handler has run, so the executor's loop must be
  // running on another thread or this never returns.
  std::promise<std::thread::id> ran;
  asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(ConnectionLoops, LoopsAreTakenInTurnAndEachRunsOnOneThreadOfItsOwn) {
  serving::ConnectionLoops loops(3);
  std::vector<asio::any_io_executor> executors;
  // Six calls on three loops hand the loops out in turn, so the list holds each loop twice.
  for (int i = 0; i < 6; ++i) executors.push_back(loops.next());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    // The fourth executor handed out is the first loop again.
    EXPECT_TRUE(executors[static_cast<std::size_t>(i)] ==
                executors[static_cast<std::size_t>(i + 3)]);
    const auto thread = thread_of(executors[static_cast<std::size_t>(i)]);
    // Twenty more posts all land on the same thread, so each loop is served by a single thread.
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(thread_of(executors[static_cast<std::size_t>(i)]), thread);
    }
    EXPECT_NE(thread, std::this_thread::get_id());
    threads.insert(thread);
    // One thread: a connection placed there needs no strand.
    EXPECT_TRUE(engine::runs_on_one_thread(executors[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(engine::serial_executor(executors[static_cast<std::size_t>(i)]) ==
                executors[static_cast<std::size_t>(i)]);
  }
  // Three distinct threads, one per loop.
  EXPECT_EQ(threads.size(), 3U);
  loops.stop();
}

TEST(SerialExecutor, AStrandOnAContextOfSeveralThreads) {
  // The concurrency hint of 4 lets this context run on several threads, so runs_on_one_thread is
  // false and serial_executor wraps the executor in a strand.
  asio::io_context io(4);
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_FALSE(engine::runs_on_one_thread(plain));
  const auto serial = engine::serial_executor(plain);
  EXPECT_NE(serial.target<asio::strand<asio::any_io_executor>>(), nullptr);
  // A strand is kept as it is, so tasks handed one share its order.
  EXPECT_TRUE(engine::serial_executor(serial) == serial);
}

}  // namespace
}  // namespace pellucor::frame
