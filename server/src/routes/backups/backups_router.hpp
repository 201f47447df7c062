// The backups' network side: the state with its permit (`new_backup_state`), the folder change
// that the route and the desktop shell share (`set_backup_folder`), and the four routes under
// /api/v1/archive/backups, whose start route runs the backup or restore as a task of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "archive/errors.hpp"
#include "backups/state.hpp"
#include "frame/router.hpp"

namespace pellucor::backups {

inline constexpr std::string_view kAlreadyRunning = "A backup or restore is already running";
inline constexpr std::string_view kChooseAction = "Choose backup or restore";
inline constexpr std::string_view kChooseListedFile = "Choose a listed Ostrabine backup file";
inline constexpr std::string_view kArchiveDisabled = "Archive is disabled";
inline constexpr std::string_view kWaitForImports =
    "Wait for imports to finish before backup or restore";
inline constexpr std::string_view kSettingsWorkerFailed = "Backup settings worker failed";

[[nodiscard]] BackupState new_backup_state(std::optional<std::filesystem::path> folder,
                                           host::DataDirectoryIdentity data_directory = {});

// Refused with 409-class `busy` while a backup or restore runs; blocking (call it off the
// network threads).
[[nodiscard]] std::expected<std::filesystem::path, archive::ArchiveError> set_backup_folder(
    const BackupState& state, std::string_view text, const std::filesystem::path& config_path,
    std::mutex& config_write_lock);

[[nodiscard]] frame::RouteList backups_router();

}  // namespace pellucor::backups
