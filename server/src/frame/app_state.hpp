// The state shared by every request handler (`AppState`) and the record of shared handles that
// the serving run keeps for its whole length (`SharedHandles`), with the small shared records
// several subsystems use: the live engine list, engine activity and update quiescence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/handle.hpp"
#include "async/semaphore.hpp"
#include "async/shutdown_watch.hpp"
#include "backups/state.hpp"
#include "downloads/manager.hpp"
#include "frame/update_control.hpp"
#include "host/command_line.hpp"
#include "host/config.hpp"
#include "import/progress.hpp"
#include "platform/memory_release.hpp"
#include "registry/engine_list.hpp"
#include "registry/engine_registry.hpp"
#include "registry/installations.hpp"
#include "tablebases/tablebase_state.hpp"

namespace boost::asio {
class thread_pool;
}

namespace pellucor::frame {

class BudgetTable;  // guard.hpp
class TicketTable;  // tickets.hpp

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
  std::uint64_t max_processes = 0;
  std::uint32_t max_connections = 0;
  // Gives the memory that heavy work freed back to the system; the serving run joins its thread.
  std::shared_ptr<platform::MemoryRelease> memory_release;
};

// Every handler gets the state by reference; the router owns it for the run. Copying is the
// clone: configuration is immutable and shared, every other member is a shared reference.
struct AppState {
  std::shared_ptr<const host::Config> config;
  std::shared_ptr<registry::EngineRegistry> engine_registry;
  // The engines Ostrabine installed itself (the downloads' side of removing an engine).
  std::shared_ptr<registry::EngineInstallations> installations;
  std::shared_ptr<downloads::DownloadManager> download_manager;
  std::shared_ptr<TicketTable> tickets;
  std::shared_ptr<async::AsyncSemaphore> connection_slots;
  SharedHandles handles;
  std::shared_ptr<BudgetTable> budgets;
  std::shared_ptr<async::AsyncSemaphore> engine_slots;
  tablebases::TablebaseState tablebases;
  std::optional<archive::ArchiveHandle> archive;
  // The pool for blocking work (file systems, SQLite, probes), awaited from handlers.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  // The running version (the build's own except in test-hook builds).
  std::string version{host::SERVER_VERSION};
};

[[nodiscard]] inline AppState clone_app_state(const AppState& state) { return state; }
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

}  // namespace pellucor::frame
