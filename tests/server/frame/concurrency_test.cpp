// The async semaphore, the shutdown watch, engine activity and update quiescence, driven on a
// real io_context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "frame/app_state.hpp"
#include "frame/build_router.hpp"
#include "frame/semaphore.hpp"
#include "frame/shutdown_watch.hpp"

namespace pellucor::frame {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `body` to completion on a fresh io_context.
template <typename F>
void run_coroutine(F body) {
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
  auto two = semaphore->try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_FALSE(semaphore->try_acquire(2));
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_FALSE(semaphore->try_acquire_all());
  two->release();
  EXPECT_EQ(semaphore->available(), 3u);
  {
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
    auto held = semaphore->try_acquire(2);
    auto executor = co_await asio::this_coro::executor;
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
    held->release();
    // A waiter is queued for everything: a newcomer may not slip in before it.
    EXPECT_FALSE(semaphore->try_acquire(1));
    co_await sleep_for(10ms);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(semaphore->available(), 2u);
}

TEST(AsyncSemaphore, CancelledWaitLeavesNoPermitBehind) {
  auto semaphore = AsyncSemaphore::create(1);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto held = semaphore->try_acquire();
    auto raced = co_await (semaphore->acquire() || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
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
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto result = co_await semaphore->acquire();
          if (!result) woken = result.error();
        },
        asio::detached);
    co_await sleep_for(5ms);
    semaphore->close();
    co_await sleep_for(5ms);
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
    set_engine_active(guard, true);
    set_engine_active(guard, true);
    EXPECT_EQ(activity->active.load(), 1);
    set_engine_active(guard, false);
    set_engine_active(guard, false);
    EXPECT_EQ(activity->active.load(), 0);
    set_engine_active(guard, true);
  }
  EXPECT_EQ(activity->active.load(), 0);
  const auto last = activity->last_change;
  EXPECT_TRUE(engines_quiet_at(*activity, last + 2s));
  EXPECT_FALSE(engines_quiet_at(*activity, last + 2s - 1ms));
  EXPECT_FALSE(engines_quiet_at(*activity, last - 1s));
}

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
    auto quiet = try_acquire_update_quiescence(handles);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(handles.engine_slots->available(), 0u);
    EXPECT_EQ(handles.engine_setup_permit->available(), 0u);
    EXPECT_EQ(handles.import_queue.import_permit->available(), 0u);
  }
  EXPECT_EQ(handles.engine_slots->available(), handles.max_processes);
  {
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
    auto backup = handles.backup_state.permit->try_acquire();
    EXPECT_FALSE(try_acquire_update_quiescence(handles));
  }
  handles.shutdown->set();
  EXPECT_FALSE(try_acquire_update_quiescence(handles));
}

TEST(BuildRouter, BackupFolderFollowsConfiguration) {
  host::Config config = test_config();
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
  config.allowed_origins.clear();
  auto built = build_router(config, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), host::validate_configuration(config).error());
}

}  // namespace
}  // namespace pellucor::frame
