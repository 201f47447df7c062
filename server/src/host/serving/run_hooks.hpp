// The values a test build hands to a run instead of the build's own. The release executables
// pass none: their `main` has no code that reads a test file, and nothing here is a process
// global that a hook could set behind the run's back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/status_model.hpp"
#include "updates/channel.hpp"

namespace pellucor::host {

struct RunHooks {
  // Reported instead of SERVER_VERSION: --version, the events, the capabilities, the status
  // window and the update check.
  std::optional<std::string> version;
  // Instead of the built-in update channel (its version is replaced by the running one).
  std::optional<updates::UpdateChannel> update_channel;
  // Called on the tray thread after every drawing of the status window.
  std::function<void(const desktop::StatusWindowView&)> status_view_observer;
};

}  // namespace pellucor::host
