// Serial executors: a strand only where the context has several threads.
#include "async/serial_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/pool_executor.hpp"
#include "async/worker_pool.hpp"

namespace pellucor::async {
namespace {

namespace asio = boost::asio;

// A context made with a concurrency hint of four and left unmarked counts as possibly run by
// several threads, so `serial_executor` must wrap it in a strand.
TEST(SerialExecutor, AStrandOnAContextOfSeveralThreads) {
  asio::io_context io(4);
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_FALSE(runs_on_one_thread(plain));
  const auto serial = serial_executor(plain);
  // `target` gives non-null only when the type-erased executor holds exactly a strand over
  // `any_io_executor`.
  EXPECT_NE(serial.target<asio::strand<asio::any_io_executor>>(), nullptr);
  // A strand is kept as it is, so tasks handed one share its order.
  EXPECT_TRUE(serial_executor(serial) == serial);
}

TEST(SerialExecutor, TellsWhichExecutorsRunOneHandlerAtATime) {
  // Only this loop is passed to `mark_one_thread`; the other loop and the pool count as non-serial
  // unless wrapped in a strand.
  asio::io_context marked(1);
  mark_one_thread(marked);
  asio::io_context loop(4);
  auto started = WorkerPool::start(2);
  ASSERT_TRUE(started);
  WorkerPool& pool = **started;
  const struct {
    const char* name;
    asio::any_io_executor executor;
    bool serial;
  } cases[] = {
      {"a loop marked as run by one thread", marked.get_executor(), true},
      {"a loop of several threads", loop.get_executor(), false},
      {"a pool", pool.get_executor(), false},
      {"a strand on a loop", asio::make_strand(loop), true},
      {"a strand on a pool", make_pool_strand(pool.get_executor()), true},
      {"a strand made here", serial_executor(pool.get_executor()), true},
  };
  for (const auto& test_case : cases) {
    // Streaming the case's name makes a failed expectation say which executor was misjudged.
    EXPECT_EQ(runs_serially(test_case.executor), test_case.serial) << test_case.name;
  }
}

}  // namespace
}  // namespace pellucor::async
