// The values a test build hands to a run instead of the build's own. The release executables
// pass none: their `main` has no code that reads a test file, and nothing here is a process
// global that a hook could set behind the run's back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/status_model.hpp"
#include "downloads/catalog.hpp"
#include "downloads/https_client.hpp"
#include "downloads/manager.hpp"
#include "import/observer.hpp"
#include "updates/channel.hpp"

namespace pellucor::serving {

struct RunHooks {
  // Reported instead of SERVER_VERSION: --version, the events, the capabilities, the status
  // window and the update check.
  std::optional<std::string> version;
  // Instead of the built-in update channel (its version is replaced by the running one).
  std::optional<updates::UpdateChannel> update_channel;
  // Instead of the built-in engine package catalog.
  std::optional<downloads::Catalog> catalog;
  // The settings of the downloads' HTTPS client (trust anchor, approved hosts, host-to-address
  // map) instead of the defaults.
  std::optional<downloads::HttpsClientSettings> https;
  // Called with every download job record once it is saved, in save order: every phase a job
  // passes through, however briefly.
  std::function<void(const downloads::Job&)> download_job_saved;
  // Called on the tray thread after every drawing of the status window.
  std::function<void(const desktop::StatusWindowView&)> status_view_observer;
  // Called by the automatic import at the moments of its jobs that tests kill it at.
  import::ImportObserver import_observer;
};

}  // namespace pellucor::serving
