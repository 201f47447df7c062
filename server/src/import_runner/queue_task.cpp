// The import queue's start and task loop (see queue_task.hpp).
#include "import_runner/queue_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/semaphore.hpp"
#include "async/serial_executor.hpp"
#include "async/worker_pool.hpp"
#include "host/data_directory.hpp"
#include "import/batches.hpp"
#include "import/folders.hpp"
#include "import/progress.hpp"
#include "import/report.hpp"
#include "import_runner/job_run.hpp"
#include "import_runner/pauses.hpp"
#include "platform/files.hpp"
#include "runtime/archive_jobs.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::import::runner {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The task's own copies of everything it needs; the task holds it through a shared_ptr for as long
// as it runs.
struct TaskContext {
  // The serving run's import threads; the run joins them only after this task has ended.
  async::WorkerPool* pool;
  ImportQueue queue;
  archive::ArchiveHandle archive;
  runtime::SharedHandles shared;
  QueueFolders folders;
  // When set and that path exists, the queue claims nothing and waits for update validation.
  std::optional<std::filesystem::path> update_marker;
  ImportObserver observer;
};

// One job, from the claim to the report. False when the service is stopping.
awaitable<bool> process_job(TaskContext& context, Job job) {
  auto& pool = *context.pool;
  const ImportQueue& queue = context.queue;
  // This status shows at once; run_import_job replaces it with its own phases.
  set_import_status(queue, ImportPhase::importing, std::string(kImporting) + job.filename);
  std::optional<std::string> job_error;
  // An exception from the run becomes kArchiveWorkerFailed, so the job still goes through the
  // report steps below instead of ending the task.
  try {
    auto run = co_await run_import_job(queue, context.archive, context.shared, job, pool,
                                       context.observer);
    if (!run) job_error = run.error();
  } catch (...) {
    job_error = std::string(archive::kArchiveWorkerFailed);
  }
  // Memory is released after every job, whatever its outcome.
  runtime::release_memory_after_work(context.shared);
  // On shutdown no report is written and finish_import_job is not called; returning false ends the
  // queue loop.
  if (runtime::is_shutting_down(context.shared)) {
    set_import_status(queue, ImportPhase::idle, std::string(kInterruptedForRestart));
    co_return false;
  }
  // The report uses the totals committed in the archive, which include batches from earlier
  // interrupted runs, not only this run's progress.
  auto sum = [id = job.id](archive::Connection& connection) {
    return sum_saved_batches(connection, id);
  };
  auto totals = co_await runtime::run_background_archive_job(context.archive, pool, std::move(sum));
  if (!totals) {
    // The job stays in ".processing" and is resumed at the next pass.
    finish_import_status(queue, totals.error().message);
    set_import_status(queue, ImportPhase::idle,
                      std::string(kSourceRetained) + totals.error().message);
    co_return true;
  }
  auto finished = finish_import_job(context.folders, job, *totals, job_error, context.observer);
  // The final status gets either the finished result or the failure text.
  finish_import_status(queue, finished ? *finished : std::optional<std::string>(finished.error()));
  if (finished) {
    set_import_status(queue, ImportPhase::idle, "Finished " + job.filename + "; report saved");
  } else {
    set_import_status(queue, ImportPhase::idle, std::string(kSourceRetained) + finished.error());
  }
  co_return true;
}

// Each pass checks, in order, shutdown, the update marker, the wait reasons and only then claims
// one job. Between passes the task waits kQueuePoll, raced against shutdown. The run gate is
// released when the loop ends, so a later start_import_queue can acquire it again.
awaitable<void> import_queue_task(std::shared_ptr<TaskContext> context,
                                  async::SemaphorePermit run_gate) {
  const ImportQueue& queue = context->queue;
  for (;;) {
    if (runtime::is_shutting_down(context->shared)) break;
    bool go_on = true;
    if (context->update_marker && platform::exists_following(*context->update_marker)) {
      set_import_status(queue, ImportPhase::waiting, std::string(kWaitingForUpdateValidation));
    } else if (auto reason = import_wait_reason(context->shared, context->archive)) {
      set_import_status(queue, ImportPhase::waiting,
                        std::string(kWaitingFor) + std::string(*reason));
    } else {
      // An error pauses the queue with its text; an empty result means the import folder has
      // nothing to claim.
      auto claimed = claim_next_import_job(context->folders);
      if (!claimed) {
        set_import_status(queue, ImportPhase::idle, std::string(kQueuePaused) + claimed.error());
      } else if (!*claimed) {
        set_import_status(queue, ImportPhase::idle, std::string(kIdle));
      } else {
        go_on = co_await process_job(*context, std::move(**claimed));
      }
    }
    // Only process_job returns false, and it does so only on shutdown.
    if (!go_on) break;
    if (co_await wait_or_shutdown(kQueuePoll, context->shared)) break;
  }
  run_gate.release();
}

}  // namespace

// Stops the pool and joins its threads, if one was started.
ImportRunner::~ImportRunner() { stop_and_join(); }

// The pool starts on the first call and later calls return the same pointer; a failed start leaves
// pool_ empty, so the next call tries again.
std::expected<async::WorkerPool*, std::string> ImportRunner::pool() {
  if (!pool_) {
    auto started = async::WorkerPool::start(threads_, on_escape_);
    if (!started) return std::unexpected(std::move(started.error()));
    pool_ = std::move(*started);
  }
  return pool_.get();
}

// stop comes before join so that the worker threads can finish.
void ImportRunner::stop_and_join() {
  if (!pool_) return;
  pool_->stop();
  pool_->join();
}

// A disabled configuration or a missing archive is reported as an idle status and still counts as
// success. Only a queue that is already running, an unusable data directory, a folder that cannot
// be made or a pool that fails to start returns an error.
std::expected<void, std::string> start_import_queue(
    const ImportQueue& queue, const runtime::SharedHandles& handles, ImportRunner& runner,
    const host::DataDirectoryIdentity& data_directory, bool automatic_import,
    const std::optional<std::filesystem::path>& update_marker, ImportObserver observer) {
  if (!automatic_import) {
    set_import_status(queue, ImportPhase::idle, std::string(kStatusDisabledInConfiguration));
    return {};
  }
  std::optional<archive::ArchiveHandle> archive;
  {
    // The archive handle is copied under its mutex, so the task keeps its own handle even if the
    // shared one is changed later.
    std::lock_guard lock(queue.archive->mutex);
    archive = queue.archive->archive;
  }
  if (!archive) {
    set_import_status(queue, ImportPhase::idle, std::string(kStatusArchiveDisabled));
    return {};
  }
  // The gate passes to the task and is held until it ends, so a second start fails with
  // kQueueAlreadyRunning.
  auto gate = queue.run_gate->try_acquire();
  if (!gate) return std::unexpected(std::string(kQueueAlreadyRunning));
  auto root = platform::canonical_path(data_directory.path);
  if (!root) return std::unexpected(io_error_text(root.error()));
  QueueFolders folders;
  folders.data_directory = data_directory;
  folders.root = *root;
  std::filesystem::path* targets[] = {&folders.import_dir, &folders.reports_dir,
                                      &folders.processing_dir, &folders.failed_dir};
  const std::string_view names[] = {host::kImportFolder, host::kReportsFolder,
                                    host::kProcessingFolder, host::kFailedFolder};
  // targets and names pair up by index; both arrays hold four entries.
  for (std::size_t i = 0; i < 4; ++i) {
    auto made = ensure_real_subdirectory(folders.root, names[i]);
    if (!made) return std::unexpected(made.error());
    *targets[i] = std::move(*made);
  }
  auto pool = runner.pool();
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The handles are cloned so that the task does not depend on the caller's `handles` after this
  // returns.
  auto context = std::make_shared<TaskContext>(
      TaskContext{*pool, queue, std::move(*archive), runtime::clone_shared_handles(handles),
                  std::move(folders), update_marker, std::move(observer)});
  auto task = import_queue_task(std::move(context), std::move(*gate));
  // On a strand: the task races its waits against the stop request, and its batches' commit
  // against the next batch's reading.
  // A queue task that an exception ended would leave the queue stopped for the rest of the run.
  asio::co_spawn(async::serial_executor((*pool)->get_executor()), std::move(task),
                 [on_escape = runner.on_escape()](const std::exception_ptr& exception) {
                   // Any exception that ends the task is handed to the runner's on_escape
                   // callback.
                   async::report_task_end(exception, on_escape);
                 });
  return {};
}

}  // namespace pellucor::import::runner
