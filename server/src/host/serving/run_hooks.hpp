// The values a test build hands to a run instead of the build's own. The release executables
// pass none: their `main` has no code that reads a test file, and nothing here is a process
// global that a hook could set behind the run's back.
#pragma once

#include <functional>

#include "desktop/status_model.hpp"

namespace pellucor::host {

struct RunHooks {
  // Called on the tray thread after every drawing of the status window.
  std::function<void(const desktop::StatusWindowView&)> status_view_observer;
};

}  // namespace pellucor::host
