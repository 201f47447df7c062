// Editing one configured engine's label, arguments and startup options: the text checks of the
// body, the revision checks before the trial start, and the write that replaces the engine's
// entry in config.json and in the live engine list. The trial start itself runs in the HTTP
// layer, between `prepare_settings_save` and `write_engine_settings`.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/codes.hpp"
#include "host/config.hpp"
#include "registry/config_edits.hpp"
#include "registry/engine_registry.hpp"
#include "registry/installations.hpp"

namespace pellucor::registry {

inline constexpr std::size_t kMaxSettingsArgs = 32;
inline constexpr std::size_t kMaxSettingsArgBytes = 4096;
inline constexpr std::size_t kMaxSettingsOptions = 128;

inline constexpr std::string_view kSettingsBusy =
    "Another engine is being checked. Try again shortly.";
inline constexpr std::string_view kInvalidSettingsTexts =
    "Enter a valid engine name, arguments and option values";
inline constexpr std::string_view kTokenChanged =
    "Ostrabine configuration changed. Reload the engine settings before saving.";
inline constexpr std::string_view kSlotsBusy =
    "Engine slots are busy. Close another engine and try again.";
inline constexpr std::string_view kButtonsNotSaved =
    "Engine action buttons cannot be saved as startup defaults";
inline constexpr std::string_view kEngineRemovedReloadSettings =
    "The engine was removed. Reload the settings.";
inline constexpr std::string_view kChangedReloadBeforeSaving =
    "Ostrabine configuration changed. Reload before saving.";
inline constexpr std::string_view kOutsideLimits =
    "Engine configuration is outside Ostrabine limits";
inline constexpr std::string_view kInvalidOstrabineJson = "Invalid Ostrabine configuration JSON";
inline constexpr std::string_view kMissingEngineConfigurationList =
    "Missing engine configuration list";
inline constexpr std::string_view kEngineRemovedReloadBeforeSaving =
    "The engine was removed. Reload before saving.";
inline constexpr std::string_view kCouldNotEncode = "Could not encode engine configuration";
inline constexpr std::string_view kExceedsSizeLimit =
    "Ostrabine configuration exceeds its size limit";
inline constexpr std::string_view kCouldNotSave = "Could not save engine configuration";
inline constexpr std::string_view kCouldNotReplace =
    "Could not replace engine configuration; existing settings were retained";
inline constexpr std::string_view kSettingsSaved =
    "Saved. New engine sessions will use these defaults.";
inline constexpr std::string_view kSettingsTempPrefix = ".engine-settings-";

// An error of the engine-management routes; its status is the engine registry family's.
using EditError = errors::CodedError;

// The body of a settings save.
struct SettingsSave {
  std::string token;
  std::string label;
  std::vector<std::string> args;
  std::map<std::string, std::string> options;
};

// The label, argument and option texts of a save are acceptable.
[[nodiscard]] bool settings_texts_valid(const SettingsSave& body);

// What the settings GET answers.
struct EngineSettings {
  host::EngineConfig engine;
  std::string token;
  bool can_uninstall = false;
};
// Live entry, config.json and its token, the entry check and the uninstall test (the caller holds
// the engine-setup permit). Errors are `unavailable`.
[[nodiscard]] std::expected<EngineSettings, EditError> read_engine_settings(
    const EngineRegistry& engine_registry, const EngineInstallations& installations,
    std::string_view id);
// Keys in byte order: args, can_uninstall, executable, id, label, token, values.
[[nodiscard]] std::string engine_settings_json(const EngineSettings& settings);

// The revision checks before the trial: the live entry, the file and its token, the entry check;
// gives the candidate (label trimmed) and the reference content.
struct PreparedSave {
  host::EngineConfig candidate;
  PersistentConfig reference;
};
[[nodiscard]] std::expected<PreparedSave, EditError> prepare_settings_save(
    const EngineRegistry& engine_registry, std::string_view id, const SettingsSave& body);

// The write after a successful trial: under the live list's lock and the config write lock,
// re-reads and compares config.json, checks the whole configuration, replaces the entry's
// label, args and options, writes through a temporary file and updates the live list. Gives the
// token of the bytes written. `stopping` is read once the lock is held.
[[nodiscard]] std::expected<std::string, EditError> write_engine_settings(
    const host::Config& loaded, EngineRegistry& engine_registry,
    const std::function<bool()>& stopping, const PreparedSave& prepared);

// {"id":…,"message":"Saved. New engine sessions will use these defaults.","token":…}
[[nodiscard]] std::string settings_saved_json(std::string_view id, std::string_view token);

}  // namespace pellucor::registry
