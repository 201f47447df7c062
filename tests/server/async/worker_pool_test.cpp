// The worker pool: what an escaped exception does to its thread, how its end is awaited, posts
// that race its join, and a start that cannot make every thread it asked for.
#include "async/worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/serial_executor.hpp"
#include "support/wait.hpp"

namespace pellucor::async {
namespace {

namespace asio = boost::asio;

// The thread that runs a handler posted to `pool`, once it has run.
std::thread::id run_once(WorkerPool& pool) {
  std::promise<std::thread::id> ran;
  asio::post(pool.get_executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

// Awaits the pool's end on a loop of the test's own, then joins the pool: the last thread wakes
// the wait on its way out, so the loop must stay until that thread has left.
void await_end_and_join(WorkerPool& pool) {
  asio::io_context loop;
  mark_one_thread(loop);
  bool ended = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await pool.wait_ended();
        ended = true;
      },
      asio::detached);
  loop.run();
  pool.join();
  EXPECT_TRUE(ended);
}

TEST(WorkerPool, AnEscapedExceptionGoesToTheHandlerWhichDecidesForItsThread) {
  for (const AfterEscape after : {AfterEscape::go_on, AfterEscape::end}) {
    SCOPED_TRACE(after == AfterEscape::go_on ? "go on" : "end");
    std::mutex mutex;
    std::vector<std::string> escapes;
    auto pool = WorkerPool::start(1, [&](std::string_view what) {
                  std::lock_guard lock(mutex);
                  escapes.emplace_back(what);
                  return after;
                }).value();
    ASSERT_EQ(pool->thread_count(), 1U);
    const auto thread = run_once(*pool);
    asio::post(pool->get_executor(), [] { throw std::runtime_error("lost a task"); });
    if (after == AfterEscape::go_on) {
      // The same thread serves on.
      EXPECT_EQ(run_once(*pool), thread);
    } else {
      // Its only thread gone, the pool counts as ended without a stop.
      await_end_and_join(*pool);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(escapes, std::vector<std::string>{"lost a task"});
  }
}

// The stop lets the running handler finish and ends the threads; work not started by then never
// runs, and the join destroys it, with what it holds.
TEST(WorkerPool, ItsEndIsAwaitedAfterTheRunningWorkAndTheJoinDropsQueuedWork) {
  auto pool = WorkerPool::start(1).value();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  asio::post(pool->get_executor(), [&, released = release.get_future()]() mutable {
    started.set_value();
    released.wait();
    finished = true;
  });
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  std::atomic<bool> queued_ran = false;
  asio::post(pool->get_executor(), [held = std::move(held), &queued_ran] { queued_ran = true; });
  started.get_future().wait();
  pool->stop();
  release.set_value();
  await_end_and_join(*pool);
  EXPECT_TRUE(finished.load());
  // Never run, and destroyed by the join with what it held.
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(watched.expired());
}

// Work that holds the last reference to its pool destroys the pool from one of the pool's own
// threads: that thread is left to end by itself, and nothing it still uses goes before it.
// (Under AddressSanitizer a use of freed memory here fails the test.)
TEST(WorkerPool, APoolDestroyedFromItsOwnThreadLetsThatThreadEnd) {
  auto pool = WorkerPool::start(2).value();
  std::promise<void> destroyed;
  asio::post(pool->get_executor(), [keep = pool, &destroyed]() mutable {
    keep.reset();
    destroyed.set_value();
  });
  pool.reset();
  EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::milliseconds(test::kWaitDeadline)),
            std::future_status::ready);
}

// What became of the closures posted to a pool.
struct PostTally {
  std::atomic<int> posted = 0;
  std::atomic<int> ran = 0;
  std::atomic<int> destroyed_unrun = 0;
  std::atomic<int> ran_again = 0;
};

// A closure that tells the tally whether it ran or was destroyed without running.
class Tallied {
 public:
  explicit Tallied(PostTally& tally) : tally_(&tally) {}
  Tallied(Tallied&& other) noexcept
      : tally_(other.tally_), pending_(std::exchange(other.pending_, false)) {}
  Tallied& operator=(Tallied&&) = delete;
  ~Tallied() {
    if (pending_) ++tally_->destroyed_unrun;
  }
  void operator()() {
    ++(pending_ ? tally_->ran : tally_->ran_again);
    pending_ = false;
  }

 private:
  PostTally* tally_;
  bool pending_ = true;
};

// Two threads post to a pool of one thread, straight and through a strand on it, while its owner
// stops and joins it and for a while after: every closure runs once or is destroyed unrun once,
// none is lost or kept. (The join once emptied the queue while such posts went into it: heap
// corruption, closures lost, and under AddressSanitizer reports of freed memory.)
TEST(WorkerPool, PostsThatRaceItsJoinRunOrAreDestroyedOnce) {
  constexpr int kRounds = 300;
  // Posts by each thread before the stop, so that the threads are well under way.
  constexpr int kPostsBeforeStop = 32;
  constexpr int kPostsAfterJoin = 16;
  for (int round = 0; round < kRounds; ++round) {
    PostTally tally;
    {
      auto pool = WorkerPool::start(1).value();
      const asio::any_io_executor executors[] = {pool->get_executor(),
                                                 serial_executor(pool->get_executor())};
      std::latch under_way(2);
      std::atomic<bool> joined = false;
      const auto post = [&] {
        int after_join = 0;
        for (int i = 0; after_join < kPostsAfterJoin; ++i) {
          ++tally.posted;
          asio::post(executors[i % 2], Tallied(tally));
          if (i + 1 == kPostsBeforeStop) under_way.count_down();
          if (joined.load()) ++after_join;
        }
      };
      std::thread first(post);
      std::thread second(post);
      under_way.wait();
      pool->stop();
      pool->join();
      joined = true;
      first.join();
      second.join();
    }
    ASSERT_EQ(tally.ran + tally.destroyed_unrun, tally.posted) << "round " << round;
    ASSERT_EQ(tally.ran_again, 0) << "round " << round;
  }
}

// Under a limit on the address space, threads whose stacks do not fit cannot be made: the pool
// starts on those that could be, where Asio's thread_pool waited for ever for the rest.
TEST(WorkerPool, AStartThatCannotMakeEveryThreadRunsOnThoseItMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit a small address-space limit";
#endif
  const pid_t child = ::fork();
  if (child == 0) {
    // The pages mapped now, and room for four thread stacks of the default size more.
    pthread_attr_t attributes;
    std::size_t stack = 0;
    if (::pthread_getattr_default_np(&attributes) != 0 ||
        ::pthread_attr_getstacksize(&attributes, &stack) != 0) {
      ::_exit(2);
    }
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 4 * stack;
    const rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(2);
    auto pool = WorkerPool::start(64);
    if (!pool) ::_exit(3);
    const std::size_t made = (*pool)->thread_count();
    if (made == 0 || made >= 64) ::_exit(4);
    std::promise<void> ran;
    asio::post((*pool)->get_executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pellucor::async
