// The engine download routes: the catalog, the job list, starting a download and cancelling one.
#pragma once

#include <memory>
#include <string_view>

#include "async/semaphore.hpp"
#include "downloads/manager.hpp"
#include "engine/validation.hpp"
#include "frame/router.hpp"
#include "host/config.hpp"

namespace pellucor::async {
class WorkerPool;
}

namespace pellucor::downloads::routes {

inline constexpr std::string_view kAnotherDownload = "Another engine download is running";

// What the download routes and their job task use, made once from the router state.
struct DownloadHandles {
  std::shared_ptr<const host::Config> config;
  std::shared_ptr<DownloadManager> download_manager;
  // The blocking pool: transfer, extraction and hashing.
  std::shared_ptr<async::WorkerPool> pool;
  // The file pool: job records and config.json.
  std::shared_ptr<async::WorkerPool> file_pool;
  // Held by the UCI check and the registration of a finished download.
  std::shared_ptr<async::AsyncSemaphore> engine_setup_permit;
  // Held by the job's task with the download-running flag (see runtime/shared_handles.hpp).
  std::shared_ptr<async::AsyncSemaphore> download_permit;
  // The engine-process slots, limits, tablebase folders and stop signal of the UCI check; its
  // stop signal also stops the job.
  engine::EngineProbeResources probe;
};

[[nodiscard]] frame::RouteList engine_downloads_router(const frame::AppState& state);

}  // namespace pellucor::downloads::routes
