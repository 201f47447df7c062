// The serving run's road into the desktop shell: builds the tray's start record from the loaded
// configuration and the shared handles, and starts the tray thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/tray.hpp"
#include "host/config.hpp"
#include "registry/engine_registry.hpp"
#include "runtime/shared_handles.hpp"

namespace pellucor::serving {

// The service's side of TrayServices: reads and sets the shared handles; the engine registry
// holds the configuration path and its write lock, which saving the backup folder needs.
[[nodiscard]] std::shared_ptr<desktop::TrayServices> make_tray_services(
    const runtime::SharedHandles& handles,
    std::shared_ptr<registry::EngineRegistry> engine_registry);

// Called once after the listener is bound and before `listening`; the error is the start-up
// failure's text. `version` is the running one; `status_view_observer` is empty except in test
// builds (TrayStart).
[[nodiscard]] std::expected<desktop::TrayHandle, std::string> start_tray(
    const host::Config& config, const std::filesystem::path& data_directory,
    const std::filesystem::path& configuration_path, const std::string& listening_address,
    const runtime::SharedHandles& handles,
    std::shared_ptr<registry::EngineRegistry> engine_registry, bool windowed_build,
    const std::string& version,
    std::function<void(const desktop::StatusWindowView&)> status_view_observer);

}  // namespace pellucor::serving
