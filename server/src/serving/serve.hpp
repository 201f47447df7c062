// The `serve` command after its configuration is loaded: builds the application, binds the
// listener, serves HTTP until a stop cause arrives, then drains under one deadline and releases
// the data-directory lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/serve_request.hpp"
#include "serving/run_hooks.hpp"

namespace pellucor::serving {

// Runs the service until it stops. Success means exit code 0; the error is the display text of a
// start-up or server failure, which the caller reports as `startup_failed` with exit code 1.
[[nodiscard]] std::expected<void, std::string> serve(commands::ServeRequest request,
                                                     const RunHooks& hooks = {});

}  // namespace pellucor::serving
