// The backup folder: resolving it for use (created when missing, canonical form), checking a
// new folder typed by the user (text rules, creation, a write probe) and saving it as
// `backup_directory` in config.json. The backup permit keeps a folder change apart from a run
// and from another change: runtime/backup_state.hpp takes it (for a request, before the change is
// handed to a pool, so that a request given up at its deadline still holds it) and then calls
// these steps.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "archive/errors.hpp"
#include "backups/state.hpp"

namespace pellucor::backups {

inline constexpr std::string_view kConfigureFolderFirst =
    "Configure a backup folder in Ostrabine settings first";
inline constexpr std::string_view kCannotCreateFolder = "Cannot create backup folder on Ostrabine";
inline constexpr std::string_view kFolderUnavailable = "Backup folder is unavailable on Ostrabine";
inline constexpr std::string_view kCannotUseFolder =
    "Cannot read or write Ostrabine backup folder; check permissions and free disk space";
inline constexpr std::string_view kEnterValidFolder =
    "Enter a valid absolute backup folder path on the Ostrabine machine";
inline constexpr std::string_view kFolderNotAbsolute =
    "Backup folder must be an absolute path on the Ostrabine machine";
inline constexpr std::string_view kFolderNotWritable = "Backup folder is not writable";
inline constexpr std::string_view kCannotSaveSetting = "Cannot save backup folder setting";
inline constexpr std::string_view kCannotSaveConfiguration = "Cannot save Ostrabine configuration";
inline constexpr std::string_view kConfigurationNotWritable =
    "Ostrabine configuration is not writable";
inline constexpr std::string_view kWaitForRun = "Wait for the current backup or restore to finish";
inline constexpr std::size_t kFolderTextMaxBytes = 4096;
inline constexpr std::string_view kWriteProbePrefix = ".pellucor-write-check-";
inline constexpr std::string_view kSettingsTemporaryPrefix = "backup-settings-";
inline constexpr std::string_view kSettingsTemporarySuffix = ".tmp";

// The folder of the cell, created with its missing parents when missing, and resolved to its
// canonical path; inside a data directory that is no longer the locked one, refused.
[[nodiscard]] std::expected<std::filesystem::path, archive::ArchiveError> ensure_backup_folder(
    const BackupState& state);

// Steps of a folder change after the permit: text rules, creation (never inside a data directory
// that is no longer the locked one), canonical form, write probe, and the rewrite of config.json
// under `config_write_lock`; sets the cell last.
[[nodiscard]] std::expected<std::filesystem::path, archive::ArchiveError> change_backup_folder(
    const BackupState& state, std::string_view text, const std::filesystem::path& config_path,
    std::mutex& config_write_lock);

}  // namespace pellucor::backups
