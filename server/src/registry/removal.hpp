// Removing a configured engine from config.json and the live engine list, and with
// `delete_files` also uninstalling a downloaded engine's files. The caller holds the
// engine-setup permit and every engine-process slot while this runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.hpp"
#include "registry/engine_registry.hpp"
#include "registry/installations.hpp"

namespace pellucor::registry {

inline constexpr std::string_view kRemovalBusy =
    "Another engine operation is in progress. Try again shortly.";
inline constexpr std::string_view kEngineRunning =
    "An engine is running. Close engine sessions before removing an engine.";
inline constexpr std::string_view kSharedInstallation =
    "Another registered engine uses this installation. Remove the registration only, or remove "
    "the other registration first.";
inline constexpr std::string_view kRemovedFilesKept =
    "Engine removed from Ostrabine. Files were kept.";

// Some record other than `id` has its executable inside `folder` (component by component).
[[nodiscard]] bool shares_installation(const std::vector<host::EngineConfig>& engines,
                                       std::string_view id, const std::filesystem::path& folder);

// Steps after the permit and the slots: live record, config.json and token, entry check, then
// under the live list's lock the removal edit (or the uninstall). Gives the answer's message.
[[nodiscard]] std::expected<std::string, std::string> remove_configured_engine(
    EngineRegistry& engine_registry, EngineInstallations& installations,
    const std::function<bool()>& stopping, std::string_view id, std::string_view token,
    bool delete_files);

// {"message":…,"removed":true}
[[nodiscard]] std::string removal_answer_json(std::string_view message);

}  // namespace pellucor::registry
