// Blocking work awaited from a coroutine: its result, its exception, and a wait that is given up
// (a lost race, a pool that stops) while the work still runs or has not started.
#include "async/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "server/async/run_on_loop.hpp"
#include "support/wait.hpp"

namespace pellucor::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunBlocking, GivesTheWorksResultOrItsException) {
  auto started = WorkerPool::start(2);
  ASSERT_TRUE(started);
  WorkerPool& pool = **started;
  run_on_loop([&]() -> asio::awaitable<void> {
    auto answer = [] { return std::string("answer"); };
    EXPECT_EQ(co_await run_blocking(pool.get_executor(), std::move(answer)), "answer");
    auto failing = []() -> int { throw std::runtime_error("failed"); };
    EXPECT_THROW(co_await run_blocking(pool.get_executor(), std::move(failing)),
                 std::runtime_error);
    int ran = 0;
    auto nothing = [&ran] { ++ran; };
    co_await run_blocking(pool.get_executor(), std::move(nothing));
    EXPECT_EQ(ran, 1);
  });
}

// The wait loses a race against a timer while the work is held: the race ends at the timer, and
// the work, released afterwards, runs to its end on the pool with nobody waiting for it.
TEST(RunBlocking, AWaitThatLosesARaceEndsAtOnceAndTheWorkRunsOn) {
  using namespace asio::experimental::awaitable_operators;
  auto started = WorkerPool::start(2);
  ASSERT_TRUE(started);
  WorkerPool& pool = **started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  run_on_loop([&]() -> asio::awaitable<void> {
    auto held = [released, finished] {
      released.wait();
      finished->store(true);
      return 1;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (run_blocking(pool.get_executor(), std::move(held)) ||
                           timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(finished->load());
  });
  release.set_value();
  EXPECT_TRUE(test::wait_until([&] { return finished->load(); }));
}

// A pool that stops before the work has started drops it: the wait ends with the cancellation,
// and the work's captures are destroyed with it.
TEST(RunBlocking, WorkDroppedByAStoppingPoolEndsTheWait) {
  auto pool = WorkerPool::start(1).value();
  std::promise<void> release;
  asio::post(pool->get_executor(), [released = release.get_future().share()] { released.wait(); });
  auto kept = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = kept;
  asio::io_context io;
  mark_one_thread(io);
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [pool = pool->get_executor(), kept = std::move(kept)]() mutable -> asio::awaitable<void> {
        auto queued = [kept = std::move(kept)] { return *kept; };
        (void)co_await run_blocking(pool, std::move(queued));
      },
      [&](std::exception_ptr error) { failure = error; });
  // Runs the coroutine until it waits: the work is queued behind the held job.
  io.poll();
  ASSERT_FALSE(watched.expired());
  pool->stop();
  release.set_value();
  pool.reset();
  io.run();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(watched.expired());
}

// Many waits on strands of a pool of several threads, each raced against a timer that expires
// as the work ends: the loser is cancelled on its strand while the work's wake-up comes from
// another thread. Under the sanitizers a fault in that meeting shows.
TEST(RunBlocking, RacesOnStrandsOfAPoolSurviveAWakeUpAtTheSameMoment) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = WorkerPool::start(4).value();
  auto pool = WorkerPool::start(4).value();
  constexpr int kRounds = 2000;
  std::atomic<int> ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    asio::co_spawn(
        serial_executor(loop->get_executor()),
        [&pool]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
          auto work = [] { return 1; };
          (void)co_await (run_blocking(pool->get_executor(), std::move(work)) ||
                          timer.async_wait(asio::use_awaitable));
        },
        [&ended](std::exception_ptr) { ++ended; });
  }
  EXPECT_TRUE(test::wait_until([&] { return ended.load() == kRounds; }));
}

}  // namespace
}  // namespace pellucor::async
