// The engine registry's state for the whole run: the engines folder, config.json's path and the
// lock that serialises every rewrite of it, the live engine list, and the tables of registration
// requests. The engine downloads install into the same folder and register through the same
// edits, so they hold this state too.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "registry/engine_list.hpp"

namespace pellucor::registry {

// The engine downloads' working folder inside the engines folder; never an engine's folder.
inline constexpr std::string_view kDownloadsFolderName = ".downloads";

// One registration request's state, written as a JSON object with sorted keys.
struct RegistrationStatus {
  std::string status{};  // "validating", "validated", "failed", "cancelled", "ready"
  std::string request{};
  std::string name{};       // "validated", "ready"
  std::string message{};    // "failed"
  std::string engine_id{};  // "ready"
};

// A validated candidate kept for its save.
struct PendingRegistration {
  host::EngineConfig engine;
  std::string config_snapshot{};  // the exact bytes of config.json when the request was accepted
};

struct EngineRegistry {
  std::optional<std::filesystem::path> engine_directory;
  std::optional<std::filesystem::path> config_path;
  // The locked data directory. Once it is no longer the one locked (removed, moved away or made
  // anew by another service), an engines folder inside it is gone or another service's. A default
  // one (tests) always holds.
  host::DataDirectoryIdentity data_directory;

  std::shared_ptr<EngineList> registered_engines;

  // Lock order: registration_mutex, then pending_mutex or registered_engines->mutex, then
  // config_write_lock.
  std::mutex registration_mutex;
  std::map<std::string, RegistrationStatus> registration_statuses;
  std::mutex pending_mutex;
  std::map<std::string, PendingRegistration> pending_registrations;

  // Every rewrite of config.json while serving (engine edits, the backup-folder setting) holds
  // this lock, so one rewrite can never undo another.
  std::shared_ptr<std::mutex> config_write_lock = std::make_shared<std::mutex>();
};

// Builds the registry once at start-up: engines folder, live engine list.
[[nodiscard]] std::shared_ptr<EngineRegistry> new_engine_registry(
    std::vector<host::EngineConfig> engines, std::optional<std::filesystem::path> config_path);
// The engines folder rule, with the environment value passed in (tests).
[[nodiscard]] std::optional<std::filesystem::path> choose_engine_directory(
    const std::optional<std::string>& environment_value,
    const std::optional<std::filesystem::path>& config_path);
// The engines folder lies inside a data directory that is no longer the one this service locked.
[[nodiscard]] bool engine_directory_lost(const EngineRegistry& engine_registry);
// Whether a canonical path lies inside the engines folder and outside its `.downloads` folder.
[[nodiscard]] bool is_inside_engine_directory(const EngineRegistry& engine_registry,
                                              const std::filesystem::path& canonical);

}  // namespace pellucor::registry
