// The router state (`AppState`): what the router holds for the run and hands to every request
// handler. The frame's own handlers read it; each module's routes make the few handles they use
// from it once, when their routes are built.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "archive/handle.hpp"
#include "downloads/manager.hpp"
#include "host/command_line.hpp"
#include "host/config.hpp"
#include "registry/engine_registry.hpp"
#include "registry/installations.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::async {
class WorkerPool;
}

namespace pellucor::runtime {
struct ArchiveAccess;  // archive_jobs.hpp
}

namespace pellucor::frame {

class BudgetTable;  // guard.hpp
class TicketTable;  // tickets.hpp

// Every handler gets the state by reference; the router owns it for the run. Copying is the
// clone: configuration is immutable and shared, every other member is a shared reference.
struct AppState {
  std::shared_ptr<const host::Config> config;
  std::shared_ptr<registry::EngineRegistry> engine_registry;
  // The engines Ostrabine installed itself (the downloads' side of removing an engine).
  std::shared_ptr<registry::EngineInstallations> installations;
  std::shared_ptr<downloads::DownloadManager> download_manager;
  std::shared_ptr<TicketTable> tickets;
  // Also the connection slots, the engine-process slots and the tablebase state, held once.
  runtime::SharedHandles handles;
  std::shared_ptr<BudgetTable> budgets;
  std::optional<archive::ArchiveHandle> archive;
  // The pool for blocking work (archive jobs, tablebase probes, download transfers), awaited
  // from handlers.
  std::shared_ptr<async::WorkerPool> blocking_pool;
  // The pool for the handlers' short file work (config.json, folder listings, job records, an
  // engine start at a descriptor shortage): never shared with archive jobs, which may hold every
  // thread of the blocking pool while they wait for the archive's lock.
  std::shared_ptr<async::WorkerPool> file_pool;
  // The running version (the build's own except in test-hook builds).
  std::string version{host::SERVER_VERSION};
};

[[nodiscard]] inline AppState clone_app_state(const AppState& state) { return state; }

// The archive as its request handlers reach it: the handle (none without an archive), the
// blocking pool and the memory release.
[[nodiscard]] runtime::ArchiveAccess archive_access(const AppState& state);

}  // namespace pellucor::frame
