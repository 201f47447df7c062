// The loops of upgraded connections and the executors their tasks run on.
#include "serving/connection_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/serial_executor.hpp"

namespace pellucor::serving {
namespace {

namespace asio = boost::asio;

// The thread that runs a handler posted to `executor`.
std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> ran;
  asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(ConnectionLoops, LoopsAreTakenInTurnAndEachRunsOnOneThreadOfItsOwn) {
  ConnectionLoops loops(3);
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 6; ++i) executors.push_back(loops.next());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    // The fourth executor handed out is the first loop again.
    EXPECT_TRUE(executors[static_cast<std::size_t>(i)] ==
                executors[static_cast<std::size_t>(i + 3)]);
    const auto thread = thread_of(executors[static_cast<std::size_t>(i)]);
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(thread_of(executors[static_cast<std::size_t>(i)]), thread);
    }
    EXPECT_NE(thread, std::this_thread::get_id());
    threads.insert(thread);
    // One thread: a connection placed there needs no strand.
    EXPECT_TRUE(async::runs_on_one_thread(executors[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(async::serial_executor(executors[static_cast<std::size_t>(i)]) ==
                executors[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(threads.size(), 3U);
  loops.stop();
}

// A handler that throws costs only its own task: the loop's thread says so on standard error
// and serves the next handler.
TEST(ConnectionLoops, AnExceptionThatEscapesAHandlerCostsOnlyThatHandler) {
  ConnectionLoops loops(1);
  const auto executor = loops.next();
  const auto thread = thread_of(executor);
  testing::internal::CaptureStderr();
  asio::post(executor, [] { throw std::bad_alloc(); });
  EXPECT_EQ(thread_of(executor), thread);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, std::string(kConnectionLoopEscape) + "std::bad_alloc\n");
  loops.stop();
}

}  // namespace
}  // namespace pellucor::serving
