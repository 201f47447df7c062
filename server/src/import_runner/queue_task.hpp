// The automatic import as the serving run drives it. This module holds the import queue's task
// (this file), the run of one job (job_run.hpp) and the pauses by which the import gives way to
// the user's work (pauses.hpp). Its rules: the import's own work (reading, parsing, staging,
// reports) lives in the import module and knows nothing of the service; this module adds only
// what needs the runtime: the shared handles, archive work through the runtime's runner (an
// archive permit waited for in turn, never the requests' count), the import permit before each
// batch, and blocking work on the run's import threads, never on a request's.
//
// The import queue's start and its long-lived task: every two seconds it looks at ".processing"
// and "Import", takes the next job, runs it to the end and writes its report; it does none of
// this while the service is stopping, while an update is being validated, while an engine is
// busy or being set up, or while an HTTP archive request runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/worker_pool.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "import/observer.hpp"
#include "import/queue_handle.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::import::runner {

// The import's blocking threads: the queue task, one blocking job at a time and its archive
// work. Owned by the serving run, which joins them after the shutdown drain (the queue task has
// ended by then), on its own thread: nothing else owns the runner, so no thread of it ever
// waits for itself. The threads start with the queue; a run without automatic import has none.
class ImportRunner {
 public:
  // `on_escape` hears of an exception that escapes a thread of the runner or ends the queue task
  // (see async/loop_runner.hpp).
  explicit ImportRunner(async::EscapeHandler on_escape = {}, unsigned threads = 3)
      : on_escape_(std::move(on_escape)), threads_(threads) {}
  ImportRunner(const ImportRunner&) = delete;
  ImportRunner& operator=(const ImportRunner&) = delete;
  // Stops and joins when that has not been done yet.
  ~ImportRunner();

  // Starts the threads on the first call; called by the thread that owns the runner. Fails with
  // the system's text when not even one thread could be made.
  [[nodiscard]] std::expected<async::WorkerPool*, std::string> pool();
  [[nodiscard]] const async::EscapeHandler& on_escape() const { return on_escape_; }
  // Abandons queued work (there is none after the drain), waits for the work that runs, and
  // joins the threads. A second call does nothing.
  void stop_and_join();

 private:
  async::EscapeHandler on_escape_;
  unsigned threads_;
  std::shared_ptr<async::WorkerPool> pool_;
};

inline constexpr std::chrono::milliseconds kQueuePoll{2000};

inline constexpr std::string_view kStatusDisabledInConfiguration = "Disabled in configuration";
inline constexpr std::string_view kStatusArchiveDisabled = host::kArchiveDisabled;
inline constexpr std::string_view kQueueAlreadyRunning = "Import queue is already running";
inline constexpr std::string_view kWaitingForUpdateValidation = "Waiting for update validation";
inline constexpr std::string_view kWaitingFor = "Waiting for ";
inline constexpr std::string_view kQueuePaused = "Queue paused: ";
inline constexpr std::string_view kIdle = "Idle — waiting for PGN, ZIP or 7z files in Import";
inline constexpr std::string_view kImporting = "Importing ";
inline constexpr std::string_view kSourceRetained = "Source retained: ";

// Starts the automatic import at start-up (after the listener is bound). Without
// `automatic_import`, or without an archive, it only sets the status; otherwise it creates the
// import folders and spawns the queue task on `runner`'s threads, which holds `run_gate` until
// the service stops. The error text ends the start-up. `observer` (test builds only) hears of
// the jobs' moments. The queue claims nothing once the data directory is no longer the locked one.
[[nodiscard]] std::expected<void, std::string> start_import_queue(
    const ImportQueue& queue, const runtime::SharedHandles& handles, ImportRunner& runner,
    const host::DataDirectoryIdentity& data_directory, bool automatic_import,
    const std::optional<std::filesystem::path>& update_marker, ImportObserver observer = {});

}  // namespace pellucor::import::runner
