// The import queue's threads belong to the run that started it: a run that has stopped its queue
// and joined its runner leaves no thread behind, and the next run starts threads of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "async/semaphore.hpp"
#include "async/shutdown_watch.hpp"
#include "import/progress.hpp"
#include "import_runner/queue_task.hpp"
#include "runtime/archive_jobs.hpp"
#include "runtime/shared_handles.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One serving run's part of the import: the queue started on a fresh runner over an empty Import
// folder, left idle, stopped the way the shutdown drain stops it, and joined.
void run_once(const fs::path& data, std::size_t before) {
  runtime::SharedHandles shared;
  shared.engine_activity = std::make_shared<runtime::EngineActivity>();
  shared.shutdown = async::ShutdownWatch::create();
  shared.engine_setup_permit = async::AsyncSemaphore::create(1);
  shared.import_queue = new_import_handle();
  auto archive = runtime::open_archive(data / "archive.sqlite3");
  ASSERT_TRUE(archive) << archive.error();
  attach_import_archive(shared.import_queue, *archive);

  ImportRunner runner;
  ASSERT_TRUE(start_import_queue(shared.import_queue, shared, runner,
                                 host::DataDirectoryIdentity{.path = data}, true, std::nullopt));
  EXPECT_TRUE(wait_until([&] { return import_status_text(shared.import_queue) == kIdle; }))
      << import_status_text(shared.import_queue);
  EXPECT_GT(thread_count(), before);

  shared.shutdown->set();
  // The drain's wait: the run gate comes free when the queue task has ended.
  EXPECT_TRUE(wait_until([&] { return shared.import_queue.run_gate->available() == 1; }));
  runner.stop_and_join();
  EXPECT_EQ(thread_count(), before);
}

TEST(ImportRunner, ADisabledQueueStartsNoThread) {
  test::TempDir dir("import-runner");
  runtime::SharedHandles shared;
  shared.import_queue = new_import_handle();
  const std::size_t before = thread_count();
  ImportRunner runner;
  ASSERT_TRUE(start_import_queue(shared.import_queue, shared, runner,
                                 host::DataDirectoryIdentity{.path = dir.path()}, false,
                                 std::nullopt));
  EXPECT_EQ(import_status_text(shared.import_queue), kStatusDisabledInConfiguration);
  EXPECT_EQ(thread_count(), before);
}

TEST(ImportRunner, EachRunJoinsItsOwnThreads) {
  test::TempDir dir("import-runner");
  const std::size_t before = thread_count();
  run_once(dir.path(), before);
  run_once(dir.path(), before);
}

}  // namespace
}  // namespace pellucor::import::runner
