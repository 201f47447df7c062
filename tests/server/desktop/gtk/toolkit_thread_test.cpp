// The toolkit thread without a display: work posted at any moment of its start runs on it and
// nowhere else, in order; its start is reported only once the loop runs; the toolkit's
// one-time start is never tried twice.
#include "desktop/gtk/toolkit_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace pellucor::desktop::gtk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "toolkit-test";

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Where and in which order posted work ran.
struct Record {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> runs;  // (index, thread name)

  void add(int index) {
    std::lock_guard lock(mutex);
    runs.emplace_back(index, thread_name());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

// A toolkit start that counts its calls and finds a display or not.
std::function<bool()> counted_start(std::atomic<int>& starts, bool display) {
  return [&starts, display] {
    ++starts;
    return display;
  };
}

TEST(ToolkitThread, WorkPostedWhileTheThreadStartsRunsOnItInOrder) {
  // The start is held until the work below has been posted: nothing owns GLib's context then.
  std::promise<void> release;
  auto held = release.get_future().share();
  ToolkitThread thread(kName, [held] {
    held.wait();
    return true;
  });
  EXPECT_EQ(thread.ensure_started(0ms).error(), ToolkitStartFailure::no_answer);
  Record record;
  for (int i = 0; i < 5; ++i) thread.post([&record, i] { record.add(i); });
  EXPECT_EQ(record.size(), 0u) << "posted work ran on the posting thread";
  release.set_value();
  ASSERT_TRUE(thread.ensure_started(std::chrono::milliseconds(test::kWaitDeadline)).has_value());
  ASSERT_TRUE(test::wait_until([&] { return record.size() == 5; }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(record.runs[static_cast<std::size_t>(i)], (std::pair<int, std::string>{i, kName}));
  }
  thread.stop_and_join([] { return false; });
}

TEST(ToolkitThread, StartIsReportedFromTheRunningLoopAndARestartSkipsTheToolkitsStart) {
  std::atomic<int> starts{0};
  ToolkitThread thread(kName, counted_start(starts, true));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(thread.ensure_started(std::chrono::milliseconds(test::kWaitDeadline)).has_value());
    // Once the start is reported the loop runs: work posted now runs there, the caller waits.
    Record record;
    std::promise<void> ran;
    thread.post([&] {
      record.add(round);
      ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(test::kWaitDeadline), std::future_status::ready);
    EXPECT_EQ(record.runs.front().second, kName);
    thread.stop_and_join([] { return false; });
  }
  EXPECT_EQ(starts.load(), 1);
}

TEST(ToolkitThread, AStartWithoutADisplayIsNotTriedAgain) {
  std::atomic<int> starts{0};
  ToolkitThread thread(kName, counted_start(starts, false));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(thread.ensure_started(std::chrono::milliseconds(test::kWaitDeadline)).error(),
              ToolkitStartFailure::no_display);
  }
  EXPECT_EQ(starts.load(), 1);
}

TEST(ToolkitThread, WaitersWakeWhenNotifiedAndOtherwiseAtTheirDeadline) {
  ToolkitThread thread(kName, [] { return true; });
  std::atomic<bool> done{false};
  std::thread setter([&] {
    done = true;
    thread.notify_waiters();
  });
  EXPECT_TRUE(thread.wait_until([&] { return done.load(); },
                                std::chrono::steady_clock::now() + test::kWaitDeadline));
  setter.join();
  EXPECT_FALSE(thread.wait_until([] { return false; }, std::chrono::steady_clock::now() + 10ms));
}

}  // namespace
}  // namespace pellucor::desktop::gtk
