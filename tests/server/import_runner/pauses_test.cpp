// The import's pauses: the wait reasons in their order, the blocking wait that puts the saved
// status back, the permit wait, and shutdown ending every wait.
#include "import_runner/pauses.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "async/semaphore.hpp"
#include "async/serial_executor.hpp"
#include "async/shutdown_watch.hpp"
#include "import/progress.hpp"
#include "runtime/shared_handles.hpp"
#include "support/wait.hpp"

namespace pellucor::import::runner {
namespace {

// Each test builds its own shared handles: engine activity, a shutdown watch, an engine setup
// permit of one, an archive request counter at zero and a fresh import queue, so no state carries
// over between tests.
struct Fixture {
  runtime::SharedHandles shared;
  archive::ArchiveHandle archive;
  ImportQueue queue;
  Fixture() {
    shared.engine_activity = std::make_shared<runtime::EngineActivity>();
    shared.shutdown = async::ShutdownWatch::create();
    shared.engine_setup_permit = async::AsyncSemaphore::create(1);
    archive.request_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    queue = new_import_handle();
  }
};

// Each step adds one more cause while the earlier ones stay set, so the expected reasons show
// which cause wins over those before it: archive request, then quiet period, engine searching,
// engine setup and shutdown.
TEST(ImportPauses, ReasonsInOrder) {
  Fixture f;
  EXPECT_FALSE(import_wait_reason(f.shared, f.archive));
  f.archive.request_count->store(1);
  EXPECT_EQ(import_wait_reason(f.shared, f.archive), kReasonArchiveRequest);
  {
    std::lock_guard lock(f.shared.engine_activity->mutex);
    // A last change of now starts the quiet period; the write is made under the activity's mutex.
    f.shared.engine_activity->last_change = runtime::EngineActivity::Clock::now();
  }
  EXPECT_EQ(import_wait_reason(f.shared, f.archive), kReasonQuietPeriod);
  f.shared.engine_activity->active = 1;
  EXPECT_EQ(import_wait_reason(f.shared, f.archive), kReasonEngineSearching);
  // Holding the single setup permit makes setup the reason; `setup` keeps it held to the end of
  // the test.
  auto setup = f.shared.engine_setup_permit->try_acquire();
  EXPECT_EQ(import_wait_reason(f.shared, f.archive), kReasonEngineSetup);
  f.shared.shutdown->set();
  EXPECT_EQ(import_wait_reason(f.shared, f.archive), kReasonShutdown);
}

TEST(ImportPauses, BlockingWaitShowsThePauseAndPutsTheStatusBack) {
  Fixture f;
  set_import_status(f.queue, ImportPhase::counting, "Counting games in folder import");
  EXPECT_TRUE(wait_for_import_turn(f.shared, f.queue));  // nothing to wait for
  f.shared.engine_activity->active = 1;
  // The engine goes quiet once the pause shows (and its quiet period is over at once).
  std::string seen;
  ImportPhase seen_phase = ImportPhase::none;
  // The main thread is blocked in the wait meanwhile, so this thread records the text and phase
  // shown during the pause, and they are checked after the join.
  std::thread engine([&] {
    (void)test::wait_until(
        [&] { return import_progress_snapshot(f.queue).phase == ImportPhase::waiting; });
    seen = import_status_text(f.queue);
    seen_phase = import_status(f.queue).phase;
    std::lock_guard lock(f.shared.engine_activity->mutex);
    f.shared.engine_activity->active = 0;
    f.shared.engine_activity->last_change =
        runtime::EngineActivity::Clock::now() - std::chrono::seconds(3);
  });
  EXPECT_TRUE(wait_for_import_turn(f.shared, f.queue));
  engine.join();
  EXPECT_EQ(seen, "Paused — waiting for a chess engine to finish searching");
  EXPECT_EQ(seen_phase, ImportPhase::waiting);
  // Once the wait returns, the status set before it is shown again, text and phase alike.
  EXPECT_EQ(import_status_text(f.queue), "Counting games in folder import");
  EXPECT_EQ(import_progress_snapshot(f.queue).phase, ImportPhase::counting);

  // With the engine busy again, shutdown ends the wait with an error instead of blocking.
  f.shared.engine_activity->active = 1;
  f.shared.shutdown->set();
  EXPECT_EQ(wait_for_import_turn(f.shared, f.queue).error(), kInterruptedForRestart);
}

// Runs the context in small steps until `done` holds (or a generous limit passes).
template <typename Done>
void run_until(boost::asio::io_context& io, Done done) {
  (void)test::wait_until(
      [&] {
        // Checking before and after each 25 ms slice stops the loop as soon as `done` holds; the
        // zero interval leaves the pacing to `run_for`.
        if (done()) return true;
        io.run_for(std::chrono::milliseconds(25));
        return done();
      },
      test::kWaitDeadline, std::chrono::milliseconds(0));
}

TEST(ImportPauses, PermitWaitsForABackupAndEndsAtShutdown) {
  Fixture f;
  boost::asio::io_context io;
  async::mark_one_thread(io);
  // The first permit plays the backup; the second try fails, so this queue gives out one permit at
  // a time.
  auto backup = try_acquire_import_permit(f.queue);
  ASSERT_TRUE(backup);
  EXPECT_FALSE(try_acquire_import_permit(f.queue));
  auto waiting = boost::asio::co_spawn(io, acquire_import_permit(f.queue, f.archive, f.shared),
                                       boost::asio::use_future);
  run_until(io, [&] { return import_status_text(f.queue) == kPausedForPermit; });
  EXPECT_EQ(import_status_text(f.queue), kPausedForPermit);
  // Releasing the backup's permit lets the waiting coroutine take it; that permit is released in
  // turn so the next acquire can succeed.
  backup->release();
  run_until(io,
            [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto permit = waiting.get();
  ASSERT_TRUE(permit);
  permit->release();

  // With the engine active, the next acquire pauses for the engine search rather than for the
  // permit; `restart` lets the context run again after the earlier runs stopped it.
  f.shared.engine_activity->active = 1;
  io.restart();
  auto stopped = boost::asio::co_spawn(io, acquire_import_permit(f.queue, f.archive, f.shared),
                                       boost::asio::use_future);
  const std::string searching = "Paused — waiting for a chess engine to finish searching";
  run_until(io, [&] { return import_status_text(f.queue) == searching; });
  EXPECT_EQ(import_status_text(f.queue), searching);
  // Shutdown ends this wait with kInterruptedRetained, not the blocking wait's
  // kInterruptedForRestart.
  f.shared.shutdown->set();
  run_until(io,
            [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(stopped.get().error(), kInterruptedRetained);
}

}  // namespace
}  // namespace pellucor::import::runner
