// The async semaphore and the shutdown watch, driven on a real io_context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/semaphore.hpp"
#include "async/serial_executor.hpp"
#include "async/shutdown_watch.hpp"
#include "server/async/run_on_loop.hpp"

namespace pellucor::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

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
  run_on_loop([&]() -> asio::awaitable<void> {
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
  run_on_loop([&]() -> asio::awaitable<void> {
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
  run_on_loop([&]() -> asio::awaitable<void> {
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
  run_on_loop([&]() -> asio::awaitable<void> {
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

}  // namespace
}  // namespace pellucor::async
