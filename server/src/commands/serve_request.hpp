// The hand-over from the command dispatch to serving: the loaded configuration and the held
// data-directory lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/command_line.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"

namespace pellucor::commands {

// What the command dispatch hands over once the configuration is loaded.
struct ServeRequest {
  host::Config config;
  // The configuration path exactly as the dispatch used it for loading (not resolved).
  std::filesystem::path configuration_path;
  // Moved in; released before the `stopped` event on every road out of `serve`.
  host::DataDirectoryLock lock;
  bool docker = false;
  bool tray = false;
  std::optional<std::filesystem::path> update_marker;
  // The running version (the build's own except in test-hook builds).
  std::string version{host::SERVER_VERSION};
};

}  // namespace pellucor::commands
