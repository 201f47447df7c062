// The service's runtime: what the serving run builds once and keeps for its whole length, and
// the work that runs on it outside any request.
//
// This module holds the record of shared handles (`SharedHandles`) with the small shared records
// several subsystems use (engine activity, update quiescence), archive work under an archive
// permit (archive_jobs.hpp), the update state machine's view of the running service
// (update_control.hpp) and the trial run of an engine under the service's slots
// (engine_probe.hpp). Its rules:
// - it knows no HTTP: nothing here reads a request or writes an answer, and no header includes
//   Beast or the frame. The frame, each module's routes, the import runner and serving build on
//   it; the services below it (the stores, imports, backups, updates, engines) know nothing of it;
// - every member of a shared record is a shared reference fixed for the run (or a plain number):
//   a copy is a clone, never a second semaphore or stop signal, and no member is ever replaced;
// - blocking work runs on a pool and is awaited; archive work takes an archive permit first, and
//   only through archive_jobs.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/semaphore.hpp"
#include "async/shutdown_watch.hpp"
#include "backups/state.hpp"
#include "explorer/space_reserve.hpp"
#include "import/progress.hpp"
#include "platform/memory_release.hpp"
#include "registry/engine_list.hpp"
#include "tablebases/tablebase_state.hpp"
#include "updates/update_context.hpp"

namespace pellucor::runtime {

// Busy engine sessions and the instant of the last change; quiet means none busy for 2 s.
struct EngineActivity {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuietPeriod{2};

  EngineActivity() : last_change(Clock::now() - kQuietPeriod) {}
  std::atomic<std::int64_t> active{0};
  mutable std::mutex mutex;
  Clock::time_point last_change;
};

// One engine session's busy flag; dropping it uncounts a busy session.
class EngineActivityGuard {
 public:
  explicit EngineActivityGuard(std::shared_ptr<EngineActivity> activity)
      : activity_(std::move(activity)) {}
  EngineActivityGuard(const EngineActivityGuard&) = delete;
  EngineActivityGuard& operator=(const EngineActivityGuard&) = delete;
  ~EngineActivityGuard();

  friend void set_engine_active(EngineActivityGuard& guard, bool active);

 private:
  std::shared_ptr<EngineActivity> activity_;
  bool busy_ = false;
};

void set_engine_active(EngineActivityGuard& guard, bool active);

struct SharedHandles {
  std::shared_ptr<updates::UpdateContext> update_context;
  import::ImportQueue import_queue;
  backups::BackupState backup_state;
  std::shared_ptr<registry::EngineList> engine_list;
  std::shared_ptr<EngineActivity> engine_activity;
  std::shared_ptr<async::AsyncSemaphore> engine_slots;
  std::shared_ptr<async::ShutdownWatch> shutdown;
  std::shared_ptr<async::AsyncSemaphore> connection_slots;
  std::shared_ptr<async::AsyncSemaphore> explorer_permit;
  tablebases::TablebaseState tablebases;
  std::shared_ptr<async::AsyncSemaphore> engine_setup_permit;
  // Held by a download job from its start until its end is stored, so that the shutdown waits
  // for a transfer or an install in progress before the data directory is let go.
  std::shared_ptr<async::AsyncSemaphore> download_permit;
  std::uint64_t max_processes = 0;
  std::uint32_t max_connections = 0;
  // Gives the memory that heavy work freed back to the system; the serving run joins its thread.
  std::shared_ptr<platform::MemoryRelease> memory_release;
  // The explorer worker's wait for disk space, which the status window shows.
  std::shared_ptr<explorer::IndexingSpace> indexing_space;
};

[[nodiscard]] inline SharedHandles clone_shared_handles(const SharedHandles& handles) {
  return handles;
}

// Holds every engine-process slot, the engine-setup permit and the import permit.
struct UpdateQuiescence {
  async::SemaphorePermit engine_slots;
  async::SemaphorePermit engine_setup;
  async::SemaphorePermit import_permit;
};

// True when no engine session is busy and the last change is at least 2 seconds old.
[[nodiscard]] bool engines_quiet(const SharedHandles& handles);
[[nodiscard]] bool engines_quiet_at(const EngineActivity& activity,
                                    EngineActivity::Clock::time_point now);
// All or nothing, never waiting; none while stopping or while a backup or restore runs.
[[nodiscard]] std::optional<UpdateQuiescence> try_acquire_update_quiescence(
    const SharedHandles& handles);
[[nodiscard]] inline bool is_shutting_down(const SharedHandles& handles) {
  return handles.shutdown->is_set();
}
// Heavy work has ended (an import, an export, a rebuild): the memory it freed goes back to the
// system soon, whatever the size of its answer.
inline void release_memory_after_work(const SharedHandles& handles) {
  if (handles.memory_release) handles.memory_release->request();
}

}  // namespace pellucor::runtime
