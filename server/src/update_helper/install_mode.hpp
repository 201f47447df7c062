// Install mode: verify the release of a finished check again, tell the service it may stop
// (`ready-to-stop`), wait until it has stopped, save the configuration, the owner credential and
// an archive snapshot, swap the application folder (the old one kept as `previous`), start the
// new release held back from clients (`startup-pending`) and either keep it once it is healthy or
// roll everything back and restart the old release.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update_helper/helper.hpp"

namespace pellucor::update_helper {

inline constexpr std::string_view kInvalidRestartExecutable =
    "Invalid Ostrabine restart executable";
inline constexpr std::string_view kKeepDataOutside =
    "Keep runtime data outside the application folder before updating.";
inline constexpr std::string_view kFolderLinks = "Update folders cannot be directory links.";
inline constexpr std::string_view kDidNotStop =
    "Ostrabine did not stop. Application files have not been replaced.";
inline constexpr std::string_view kSnapshotFailed =
    "Could not snapshot the archive; update was not installed.";
inline constexpr std::string_view kHealthCheckFailed =
    "Updated Ostrabine failed its startup health check.";
inline constexpr std::string_view kArchiveRecoveryFailedPrefix =
    "Archive recovery failed. Backup retained in ";
inline constexpr std::string_view kUpdatedPrefix = "Updated to ";
inline constexpr std::string_view kRetainedAt = ". Previous application retained at ";
inline constexpr std::string_view kRolledBackPrefix = "Update failed; previous version restored. ";
inline constexpr std::string_view kInvalidRequest = "Invalid update request.";
inline constexpr std::string_view kWorkFolderNotPrivate =
    "The update work folder must be a private folder of the account running Ostrabine.";

inline constexpr std::string_view kReadyToStopText = "Verified; waiting for graceful shutdown.";
inline constexpr std::string_view kStartupPendingFile = "startup-pending";
inline constexpr std::string_view kStartupPendingText =
    "Client access is paused until the update passes startup checks.";
inline constexpr std::string_view kPreviousFolder = "previous";
inline constexpr std::string_view kInstallFolderPrefix = "install-";
inline constexpr std::string_view kFailedSuffix = ".failed";
inline constexpr std::string_view kRecoveryFolderPrefix = ".update-recovery-";
inline constexpr std::string_view kFailedDatabaseFolder = "failed-database";

inline constexpr std::chrono::milliseconds kStopWait{60'000};
inline constexpr int kReadyAttempts = 30;

// The request the service wrote.
struct InstallRequest {
  std::string address;
  std::vector<std::string> args;
  std::string certificate;
  std::filesystem::path config;
  std::filesystem::path data;
  std::string executable;
  std::filesystem::path install;
  std::int64_t pid = 0;
  std::string public_key;
  std::string trust_mode;
};

[[nodiscard]] std::expected<InstallRequest, std::string> parse_install_request(
    std::string_view text);

// A configuration path: an absolute value as it is, any other relative to the data folder.
[[nodiscard]] std::filesystem::path resolve_data_path(const std::filesystem::path& data,
                                                      const std::filesystem::path& value);

// The whole Install mode.
[[nodiscard]] std::expected<void, std::string> run_install(const HelperArguments& arguments,
                                                           const HelperBuild& build);

}  // namespace pellucor::update_helper
