// Guarded edits of the `engines` array of config.json while the service runs: the guarded read
// and revision token, the entry and duplicate tests, and the append and removal edits that
// replace the file safely and then update the live engine list.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/failure.hpp"
#include "host/config.hpp"
#include "registry/engine_registry.hpp"

namespace pellucor::registry {

inline constexpr std::string_view kInvalidConfigurationFile = "Invalid configuration file";
// Random bytes in the name of a configuration file's temporary copy.
inline constexpr std::size_t kTemporaryRandomBytes = 8;
inline constexpr std::string_view kNoPersistentConfig =
    "Engine management requires a persistent Ostrabine configuration";
inline constexpr std::string_view kCouldNotReadConfig = "Could not read Ostrabine configuration";
inline constexpr std::string_view kInvalidPersistentFile = "Invalid Ostrabine configuration file";
inline constexpr std::string_view kRegisteredEngineNotFound = "Registered engine not found";
inline constexpr std::string_view kInvalidOstrabineConfig = host::kInvalidConfigurationDocument;
inline constexpr std::string_view kRegistrationChanged =
    "The engine registration changed. Restart Ostrabine before editing.";
inline constexpr std::string_view kInvalidEngineConfiguration = "Invalid engine configuration";
inline constexpr std::string_view kEditedOutside =
    "The engine was edited outside Ostrabine. Restart Ostrabine before editing its settings.";

inline constexpr std::string_view kConfigurationUnavailable = "Configuration unavailable";
inline constexpr std::string_view kAlreadyAdded =
    "This engine is already added. Select it in Engine Settings instead.";
inline constexpr std::string_view kInvalidEngineName = "Invalid engine name";
inline constexpr std::string_view kInvalidNameOrTooMany = "Invalid engine name or too many engines";
inline constexpr std::string_view kCannotReadConfiguration = "Cannot read configuration";
inline constexpr std::string_view kChangedDuringValidation =
    "Configuration changed during validation. Select the engine again; no settings were "
    "overwritten.";
inline constexpr std::string_view kExecutableGone = "Selected executable is no longer available";
inline constexpr std::string_view kInvalidConfigurationJson = "Invalid configuration JSON";
inline constexpr std::string_view kInvalidConfiguration = "Invalid configuration";
inline constexpr std::string_view kInvalidEnginesConfiguration = "Invalid engines configuration";
inline constexpr std::string_view kCannotSerializeEngine = "Cannot serialize engine";
inline constexpr std::string_view kCannotSerializeConfiguration = "Cannot serialize configuration";
inline constexpr std::string_view kConfigurationTooLarge =
    "Configuration is too large; engine was not saved";
inline constexpr std::string_view kCannotWriteConfiguration = "Cannot write configuration";
inline constexpr std::string_view kCannotReplaceConfiguration =
    "Cannot replace configuration; engine was not saved";

inline constexpr std::string_view kOstrabineStopping = errors::kServiceStopping;
inline constexpr std::string_view kMissingEngineList = "Missing engine list";
inline constexpr std::string_view kChangedBeforeRemoval =
    "Configuration changed. Reload before removing the engine.";
inline constexpr std::string_view kRemovalTooLarge =
    "Configuration is too large; engine was not removed";

inline constexpr std::string_view kAppendTempPrefix = ".engine-config-";
inline constexpr std::string_view kRemoveTempPrefix = ".engine-remove-";

// config.json loaded for an edit: its exact bytes and their SHA-256 as lower-case hex.
struct PersistentConfig {
  std::filesystem::path path;
  std::string bytes;
  std::string revision;
};

// The exact bytes of a plain config file of at most 65,536 bytes.
[[nodiscard]] std::expected<std::string, std::string> read_config_file(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<PersistentConfig, std::string> load_persistent_config(
    const EngineRegistry& engine_registry);
// Made by an edit before it reads config.json: in a lost data directory the file reads as
// unreadable or changed, and the advice those answers give (reload, select the engine again)
// cannot help. Passes when there is no config.json.
[[nodiscard]] std::expected<void, std::string> refuse_if_config_lost(
    const EngineRegistry& engine_registry);
[[nodiscard]] std::string revision_token(std::string_view bytes);
[[nodiscard]] std::expected<host::EngineConfig, std::string> find_registered_engine(
    const EngineRegistry& engine_registry, std::string_view id);
[[nodiscard]] std::expected<void, std::string> check_engine_entry(std::string_view bytes,
                                                                  const host::EngineConfig& live);
[[nodiscard]] std::expected<host::EngineConfig, std::string> engine_config_from_value(
    const nlohmann::json& value);
// Same arguments in the same order, and the registered executable (resolved when it can be)
// is the candidate's canonical path.
[[nodiscard]] bool is_same_engine(const host::EngineConfig& registered,
                                  const std::filesystem::path& executable,
                                  const std::vector<std::string>& args);
[[nodiscard]] bool validate_option_texts(const std::map<std::string, std::string>& options);
[[nodiscard]] const nlohmann::json* find_engine_entry(const nlohmann::json& engines,
                                                      std::string_view id);
// A code point below 32 or from 127 to 159 anywhere in the text (invalid UTF-8 counts too).
[[nodiscard]] bool has_control_character(std::string_view text);

// Appends the pending engine to config.json and then to the live list.
[[nodiscard]] std::expected<void, std::string> save_registered_engine(
    const host::Config& loaded, EngineRegistry& engine_registry, std::string_view key,
    const PendingRegistration& pending);
// Removes every entry with the id; the caller holds the live list's lock and passes its engines.
[[nodiscard]] std::expected<void, std::string> remove_engine_entry(
    bool stopping, const PersistentConfig& persistent, std::string_view id,
    const std::filesystem::path& config_path, const host::DataDirectoryIdentity& data_directory,
    std::mutex& config_write_lock, std::vector<host::EngineConfig>& locked_engines);

}  // namespace pellucor::registry
