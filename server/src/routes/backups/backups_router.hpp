// The backups' routes: the four routes under /api/v1/archive/backups, whose start route runs the
// backup or restore as a task of its own.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "archive/handle.hpp"
#include "async/shutdown_watch.hpp"
#include "backups/state.hpp"
#include "frame/router.hpp"
#include "import/queue_handle.hpp"
#include "registry/engine_registry.hpp"

namespace pellucor::async {
class WorkerPool;
}

namespace pellucor::backups::routes {

inline constexpr std::string_view kAlreadyRunning = "A backup or restore is already running";
inline constexpr std::string_view kChooseAction = "Choose backup or restore";
inline constexpr std::string_view kChooseListedFile = "Choose a listed Ostrabine backup file";
inline constexpr std::string_view kWaitForImports =
    "Wait for imports to finish before backup or restore";
inline constexpr std::string_view kSettingsWorkerFailed = "Backup settings worker failed";

// What the backup routes use, made once from the router state.
struct BackupHandles {
  // None when no archive is configured.
  std::optional<archive::ArchiveHandle> archive;
  // The blocking pool: the run's archive work.
  std::shared_ptr<async::WorkerPool> pool;
  // The file pool: folder listings and changes.
  std::shared_ptr<async::WorkerPool> file_pool;
  BackupState backup_state;
  // A run holds the import permit; a restore waits for the import job in progress.
  import::ImportQueue import_queue;
  std::shared_ptr<async::ShutdownWatch> shutdown;
  // Holds the configuration path and its write lock, which saving the folder needs.
  std::shared_ptr<registry::EngineRegistry> engine_registry;
};

[[nodiscard]] frame::RouteList backups_router(const frame::AppState& state);

}  // namespace pellucor::backups::routes
