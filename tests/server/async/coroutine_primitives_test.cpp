// The async semaphore and the shutdown watch, driven on a real io_context, and their waits
// destroyed unresumed with the loop or the pool that runs them.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "async/pool_executor.hpp"
#include "async/semaphore.hpp"
#include "async/serial_executor.hpp"
#include "async/shutdown_watch.hpp"
#include "async/worker_pool.hpp"
#include "server/async/run_on_loop.hpp"
#include "support/wait.hpp"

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

// What runs a wait that is then taken down with it: a loop destroyed, or a pool joined and
// destroyed. Either destroys the pending wait, and its frame with it, unresumed.
enum class Runner { loop, pool };

std::string runner_name(Runner runner) {
  return runner == Runner::loop ? "a loop destroyed" : "a pool joined";
}

// Starts `wait` on a runner of the kind, lets it reach its wait, then takes the runner down.
template <typename Result>
void abandon_on(Runner runner, asio::awaitable<Result> wait) {
  if (runner == Runner::loop) {
    asio::io_context loop;
    mark_one_thread(loop);
    asio::co_spawn(loop, std::move(wait), asio::detached);
    loop.poll();
    return;
  }
  auto pool = WorkerPool::start(1).value();
  const auto strand = serial_executor(pool->get_executor());
  asio::co_spawn(strand, std::move(wait), asio::detached);
  // The strand runs the start of the wait, up to its first suspension, first.
  std::promise<void> waiting;
  asio::post(strand, [&waiting] { waiting.set_value(); });
  ASSERT_EQ(waiting.get_future().wait_for(test::kWaitDeadline), std::future_status::ready);
  pool->stop();
  pool->join();
}

// A waiter whose frame goes unresumed leaves the queue: the permit that comes back afterwards, or
// the close, finds no waiter to wake through a loop that is gone. (Once it stayed queued, took
// the permit and woke a channel whose loop was gone: a use of freed memory.)
TEST(AsyncSemaphore, AWaitDestroyedUnresumedLeavesTheQueue) {
  for (const Runner runner : {Runner::loop, Runner::pool}) {
    for (const bool close : {false, true}) {
      SCOPED_TRACE(runner_name(runner) + (close ? ", then a close" : ", then a release"));
      auto semaphore = AsyncSemaphore::create(1);
      auto held = semaphore->try_acquire();
      abandon_on(runner, semaphore->acquire());
      if (close) semaphore->close();
      held->release();
      EXPECT_EQ(semaphore->available(), 1u);
      EXPECT_EQ(semaphore->try_acquire().has_value(), !close);
    }
  }
}

// Permits granted to a waiter whose loop goes before it resumes come back, and a queue head that
// goes lets the smaller request behind it through.
TEST(AsyncSemaphore, AWaitDestroyedUnresumedGivesBackWhatItWasGranted) {
  {
    auto semaphore = AsyncSemaphore::create(1);
    {
      auto held = semaphore->try_acquire();
      asio::io_context loop;
      mark_one_thread(loop);
      asio::co_spawn(loop, semaphore->acquire(), asio::detached);
      loop.poll();
      held->release();  // granted: the waiter's resumption is queued on the loop, never to run
    }
    EXPECT_EQ(semaphore->available(), 1u);
  }
  {
    auto semaphore = AsyncSemaphore::create(2);
    auto held = semaphore->try_acquire();
    std::optional<std::expected<SemaphorePermit, AcquireError>> served;
    asio::io_context behind;
    mark_one_thread(behind);
    {
      asio::io_context head;
      mark_one_thread(head);
      asio::co_spawn(head, semaphore->acquire(2), asio::detached);
      head.poll();
      asio::co_spawn(behind, semaphore->acquire(1),
                     [&](std::exception_ptr, std::expected<SemaphorePermit, AcquireError> permit) {
                       served = std::move(permit);
                     });
      behind.poll();
      EXPECT_FALSE(served);
    }
    behind.poll();
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->has_value());
    EXPECT_EQ(semaphore->available(), 0u);
  }
}

// A closed pool destroys what is posted to it on the poster's thread: the completion of a wait,
// and with it the waiter's frame, inside the wake-up or inside the wait's cancellation. The waiter
// leaves the queue and loses no permit, and its channel outlives the operation under way on it.
TEST(AsyncSemaphore, AWaitWhoseCompletionAClosedPoolDropsLeavesTheQueue) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "woken");
    auto semaphore = AsyncSemaphore::create(1);
    auto watch = ShutdownWatch::create();
    auto held = semaphore->try_acquire();
    asio::io_context loop;
    PostGate gate;
    const auto strand = make_pool_strand(PoolLoopExecutor(loop.get_executor(), gate));
    // Destroyed before the loop: their handlers keep the strand.
    asio::cancellation_signal cancel_acquire;
    asio::cancellation_signal cancel_wait;
    asio::co_spawn(strand, semaphore->acquire(),
                   asio::bind_cancellation_slot(cancel_acquire.slot(), asio::detached));
    asio::co_spawn(strand, watch->wait_set(),
                   asio::bind_cancellation_slot(cancel_wait.slot(), asio::detached));
    loop.poll();
    gate.close();
    if (cancelled) {
      cancel_acquire.emit(asio::cancellation_type::all);
      cancel_wait.emit(asio::cancellation_type::all);
    }
    held->release();
    watch->set();
    EXPECT_EQ(semaphore->available(), 1u);
    EXPECT_TRUE(semaphore->try_acquire());
  }
}

// The same for the stop request: `set` finds no waiter whose loop is gone.
TEST(ShutdownWatch, AWaitDestroyedUnresumedIsNoLongerWoken) {
  for (const Runner runner : {Runner::loop, Runner::pool}) {
    SCOPED_TRACE(runner_name(runner));
    auto watch = ShutdownWatch::create();
    abandon_on(runner, watch->wait_set());
    abandon_on(runner, watch->changed());
    watch->set();
    EXPECT_TRUE(watch->is_set());
  }
}

}  // namespace
}  // namespace pellucor::async
