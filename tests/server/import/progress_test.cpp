// The import's status and progress record: the phase set with each message, the snapshot and its
// JSON, the counters' JSON, the tray label and the status-window lines.
#include "import/progress.hpp"

#include <gtest/gtest.h>

#include "async/semaphore.hpp"
#include "import/stats.hpp"

namespace pellucor::import {
namespace {

TEST(ImportStats, JsonForms) {
  // Serialising writes the five counters in a fixed key order.
  EXPECT_EQ(serialize_import_stats(Stats{}),
            R"({"imported":0,"duplicates":0,"failed":0,"discarded":0,"deleted":0})");
  // Reading accepts the keys in any order and ignores unknown keys such as "x". It also accepts a
  // five-element array in the order imported, duplicates, failed, discarded, deleted.
  EXPECT_EQ(read_import_stats(
                R"({"deleted":5,"imported":1,"x":[],"duplicates":2,"failed":3,"discarded":4})"),
            (Stats{1, 2, 3, 4, 5}));
  EXPECT_EQ(read_import_stats("[1,2,3,4,5]"), (Stats{1, 2, 3, 4, 5}));
  // Each of these fails: a missing or repeated key, a negative or fractional value, a short array,
  // a bare number, or text that is not JSON.
  for (const char* bad :
       {R"({"imported":1,"duplicates":2,"failed":3,"discarded":4})",
        R"({"imported":1,"duplicates":2,"failed":3,"failed":3,"discarded":4,"deleted":5})",
        R"({"imported":-1,"duplicates":2,"failed":3,"discarded":4,"deleted":5})",
        R"({"imported":1.5,"duplicates":2,"failed":3,"discarded":4,"deleted":5})", "[1,2,3,4]", "7",
        "not json"}) {
    EXPECT_FALSE(read_import_stats(bad)) << bad;
  }
}

// A queue with fresh archive, status and progress cells and its last two members null, so no job
// is running.
ImportQueue make_queue() {
  return ImportQueue{std::make_shared<ArchiveCell>(), std::make_shared<StatusCell>(),
                     std::make_shared<ProgressCell>(), nullptr, nullptr};
}

TEST(ImportProgress, RecordFollowsStatusOnlyDuringAJob) {
  const auto queue = make_queue();
  EXPECT_EQ(import_progress_json(import_progress_snapshot(queue)),
            R"({"active":false,"filename":null,"phase":"","message":"","total_games":null,)"
            R"("processed":0,"stats":{"imported":0,"duplicates":0,"failed":0,"discarded":0,)"
            R"("deleted":0},"games_per_second":0.0,"eta_seconds":null})");
  EXPECT_EQ(import_status_lines(queue), "Not started");
  set_import_status(queue, ImportPhase::idle, "Disabled in configuration");
  EXPECT_EQ(import_progress_snapshot(queue).message, "Disabled in configuration");
  EXPECT_EQ(import_progress_snapshot(queue).phase, ImportPhase::idle);

  // The stats passed when a job begins are its baseline: "processed" starts at 512, and the later
  // report of 100 games is ignored because it lies below that baseline.
  begin_import_progress(queue, "a.pgn", Stats{.imported = 512});
  auto snapshot = import_progress_snapshot(queue);
  EXPECT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.phase, ImportPhase::preparing);
  EXPECT_EQ(snapshot.processed, 512u);
  EXPECT_EQ(tray_label_for(snapshot), "Preparing import");
  record_import_stats(queue, Stats{.imported = 100});  // below the baseline: ignored
  EXPECT_EQ(import_progress_snapshot(queue).processed, 512u);
  set_import_status(queue, ImportPhase::counting, "Counting games in folder import");
  snapshot = import_progress_snapshot(queue);
  // In the counting phase the tray still reads "Preparing import", and neither speed nor time left
  // is given.
  EXPECT_EQ(tray_label_for(snapshot), "Preparing import");
  EXPECT_EQ(snapshot.games_per_second, 0.0);
  EXPECT_FALSE(snapshot.eta_seconds);
  EXPECT_TRUE(
      status_lines_for(snapshot).ends_with("Speed available when importing · Estimating time…"));

  finish_import_status(queue,
                       std::string("Some games failed validation; source retained for review"));
  // The job ended as failed, so the idle status set afterwards changes only the status text. The
  // progress record keeps the job's phase and message, and the tray label is gone.
  set_import_status(queue, ImportPhase::idle, "Finished a.pgn; report saved");
  snapshot = import_progress_snapshot(queue);
  EXPECT_EQ(snapshot.phase, ImportPhase::failed);
  EXPECT_NE(import_progress_json(snapshot).find(R"("phase":"failed")"), std::string::npos);
  EXPECT_EQ(snapshot.message, "Some games failed validation; source retained for review");
  EXPECT_EQ(import_status_text(queue), "Finished a.pgn; report saved");
  EXPECT_FALSE(tray_label_for(snapshot));
}

TEST(ImportProgress, SpeedAndRemainingTime) {
  using Clock = ProgressRecord::Clock;
  const auto now = Clock::now();
  ProgressRecord record;
  record.active = true;
  record.phase = ImportPhase::importing;
  record.filename = "a.pgn";
  record.total_games = 1000;
  record.baseline = 100;
  record.stats = Stats{.imported = 300};
  record.clock_started = now - std::chrono::seconds(10);
  const auto snapshot = snapshot_of(record, now);
  // Games since the baseline are 300 − 100 = 200, over 10 s that is 20 games/s. Games left are
  // 1000 − 300 = 700, and 700 / 20 = 35 s.
  EXPECT_DOUBLE_EQ(snapshot.games_per_second, 20.0);
  EXPECT_EQ(snapshot.eta_seconds, 35u);
  record.phase = ImportPhase::waiting;
  // No estimate is given while the job is waiting.
  EXPECT_FALSE(snapshot_of(record, now).eta_seconds);

  ImportProgress done;
  done.filename = "games.pgn";
  done.message = "Complete — report saved";
  done.phase = ImportPhase::complete;
  done.total_games = 1200;
  done.processed = 1200;
  done.stats = Stats{.imported = 1150, .duplicates = 40, .failed = 4, .discarded = 6};
  done.games_per_second = 42.5;
  // Lines are split by CRLF; "Short" shows the discarded count, and "Deleted" shows 0 even when
  // unset.
  EXPECT_EQ(status_lines_for(done),
            "Complete — report saved\r\nFile: games.pgn\r\n"
            "Read 1,200 of 1,200 · Saved 1,150 · Duplicates 40\r\n"
            "Short 6 · Deleted 0 · Failed 4\r\n42.5 games/s · Complete");

  struct Eta {
    std::uint64_t seconds;
    std::string_view text;
  };
  // Estimates under a minute are shown in seconds; above that they round up to whole minutes. So
  // 61 s shows 2m, 3541 s (59m 1s) shows 1h 0m, and 86341 s (23h 59m 1s) shows 1d 0h.
  const Eta etas[] = {{59, "About 59s remaining"},
                      {60, "About 1m remaining"},
                      {61, "About 2m remaining"},
                      {3600 - 59, "About 1h 0m remaining"},
                      {86400 - 59, "About 1d 0h remaining"}};
  for (const auto& e : etas) {
    ImportProgress p = done;
    p.eta_seconds = e.seconds;
    EXPECT_TRUE(status_lines_for(p).ends_with(e.text)) << e.seconds;
  }
  // Counts group thousands with commas.
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(100), "100");
  EXPECT_EQ(format_count(1000), "1,000");
  EXPECT_EQ(format_count(1234567), "1,234,567");
}

}  // namespace
}  // namespace pellucor::import
