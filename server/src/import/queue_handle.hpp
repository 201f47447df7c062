// `ImportQueue`, the automatic import's shared handle: the attached archive, the status text,
// the progress record of the current or last job, the import permit (one import batch, backup,
// restore or update install at a time) and the run gate (one queue task per process; the
// shutdown drain waits on it). Copies share all five members.
//
// The queue's task, its start (`start_import_queue`) and `ImportRunner`, the threads the task
// runs on, live in import_runner/queue_task.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archive/handle.hpp"
#include "async/semaphore.hpp"
#include "import/stats.hpp"

namespace pellucor::import {

inline constexpr std::string_view kStatusNotStarted = "Not started";

// What the import is doing, set together with each status message; the message is only its
// text for people. `none` until the first message (its word is empty).
enum class ImportPhase : std::uint8_t {
  none,
  idle,
  waiting,
  resuming,
  unpacking,
  counting,
  verifying,
  importing,
  preparing,
  complete,
  failed,
};

struct ImportStatus {
  ImportPhase phase = ImportPhase::none;
  std::string text{kStatusNotStarted};
};

// The progress record of the current or last job; readers see `ImportProgress` snapshots.
struct ProgressRecord {
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint64_t> total_games;
  ImportPhase phase = ImportPhase::none;
  std::string message;
  std::optional<std::string> filename;
  Stats stats;
  bool active = false;
  std::optional<Clock::time_point> clock_started;
  double final_elapsed = 0.0;
  std::uint64_t baseline = 0;
};

struct ArchiveCell {
  std::mutex mutex;
  std::optional<archive::ArchiveHandle> archive;
};
struct StatusCell {
  std::mutex mutex;
  ImportStatus status;
};
struct ProgressCell {
  std::mutex mutex;
  ProgressRecord record;
};

struct ImportQueue {
  std::shared_ptr<ArchiveCell> archive;
  std::shared_ptr<StatusCell> status_text;
  std::shared_ptr<ProgressCell> progress;
  std::shared_ptr<async::AsyncSemaphore> import_permit;
  std::shared_ptr<async::AsyncSemaphore> run_gate;
};

// A new handle: no archive, "Not started", an inactive record, both permits free.
[[nodiscard]] ImportQueue new_import_handle();
// Replaces the attached archive (none when no archive is configured).
void attach_import_archive(const ImportQueue& queue, std::optional<archive::ArchiveHandle> archive);
// The import permit without waiting (a backup, a restore or an update install takes it).
[[nodiscard]] std::optional<async::SemaphorePermit> try_acquire_import_permit(
    const ImportQueue& queue);

}  // namespace pellucor::import
