// Runs the update helper (`pellucor-update`) for the update state machine: a check in a fresh
// private work folder next to the application folder, waited for and read back from the files
// it leaves; an install request written into the work folder of that check, with the helper
// started detached and watched until it reports that it waits for the service to stop.
// Blocking throughout; called only on the update worker thread, whose stop request kills a
// helper that is still being waited for.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/failure.hpp"
#include "updates/channel.hpp"

namespace pellucor::updates {

// Texts of the runner; each is the whole failure message.
inline constexpr std::string_view kNoChannel =
    "No signed update channel is configured for this development build. Ostrabine has not been "
    "changed.";
inline constexpr std::string_view kMissingApplicationFolder = "Missing application folder";
inline constexpr std::string_view kMissingStagingFolder = "Missing update staging folder";
inline constexpr std::string_view kCheckFailed =
    "Update check failed. The installed application was not changed.";
inline constexpr std::string_view kCheckTimedOut =
    "Update check timed out. The installed application was not changed.";
inline constexpr std::string_view kMissingInstallDirectory = "Missing installation directory";
inline constexpr std::string_view kMissingSigningPolicy = "Missing update signing policy";
inline constexpr std::string_view kUnsupportedExecutable = "Unsupported Ostrabine executable name";
inline constexpr std::string_view kWorkFolderNotPrivate =
    "The update work folder is not private to this account. Ostrabine is still running.";
inline constexpr std::string_view kHelperCouldNotStart =
    "The update helper could not start. Ostrabine is still running.";
inline constexpr std::string_view kPreparationTimedOut =
    "Update preparation timed out. Ostrabine is still running.";
// The service stopped the runner while it waited for the helper, which was killed.
inline constexpr std::string_view kRunnerStopped = errors::kServiceStopping;

// A check is stopped when its helper has not ended by then (a stalled download must not keep
// the state "checking" for ever).
inline constexpr std::chrono::minutes kCheckLimit{15};
// How long the install helper may take to verify the release before it asks the service to stop.
inline constexpr std::chrono::seconds kPreparationLimit{180};
// How often a waiting runner looks at the helper and at its stop request.
inline constexpr std::chrono::milliseconds kPreparationPoll{100};

// What a successful check leaves for the install.
struct AvailableUpdate {
  // The check's work folder: verified manifest, release archive and the helper copy.
  std::filesystem::path work_folder;
  // The version the helper reported, trimmed.
  std::string version;
};

// The path as text, invalid UTF-8 replaced: how the service shows and hands over paths.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// Nothing newer (empty), a verified newer release on `channel`, or the failure's text. A stop
// request kills the helper and ends the wait with kRunnerStopped.
[[nodiscard]] std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    const UpdateChannel& channel, std::stop_token stop = {});

// Success once the helper has written `ready-to-stop`; the helper then runs on by itself. A stop
// request before that kills the helper and ends the wait with kRunnerStopped.
[[nodiscard]] std::expected<void, std::string> install_update(
    const std::filesystem::path& data_folder, const std::filesystem::path& config_path,
    const std::string& listen_address, const AvailableUpdate& available,
    const UpdateChannel& channel, std::stop_token stop = {});

}  // namespace pellucor::updates
