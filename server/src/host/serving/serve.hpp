// The `serve` command after its configuration is loaded: builds the application, binds the
// listener, serves HTTP until a stop cause arrives, then drains under one deadline and releases
// the data-directory lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/config.hpp"
#include "host/data_directory.hpp"

namespace pellucor::host {

// What the command dispatch hands over once the configuration is loaded.
struct ServeRequest {
  Config config;
  // The configuration path exactly as the dispatch used it for loading (not resolved).
  std::filesystem::path configuration_path;
  // Moved in; released before the `stopped` event on every road out of `serve`.
  DataDirectoryLock lock;
  bool docker = false;
  bool tray = false;
  std::optional<std::filesystem::path> update_marker;
};

// Runs the service until it stops. Success means exit code 0; the error is the display text of a
// start-up or server failure, which the caller reports as `startup_failed` with exit code 1.
[[nodiscard]] std::expected<void, std::string> serve(ServeRequest request);

}  // namespace pellucor::host
