// The backups' shared state as the run builds it (`new_backup_state`, with its permit) and the
// folder change that the backup routes and the desktop shell share (`set_backup_folder`): the
// permit is an asynchronous semaphore, which the backups' core does not build with.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "archive/errors.hpp"
#include "async/semaphore.hpp"
#include "backups/state.hpp"
#include "host/data_directory.hpp"

namespace pellucor::runtime {

// `data_directory` is the locked data directory, inside which a lost folder is never made again
// (none: no such check).
[[nodiscard]] backups::BackupState new_backup_state(
    std::optional<std::filesystem::path> folder, host::DataDirectoryIdentity data_directory = {});

// The backup permit for a folder change, taken without waiting: refused with 409-class `busy`
// while a backup, a restore or another change holds it.
[[nodiscard]] std::expected<async::SemaphorePermit, archive::ArchiveError>
take_folder_change_permit(const backups::BackupState& state);

// Takes the permit, then changes the folder; blocking (call it off the network threads).
[[nodiscard]] std::expected<std::filesystem::path, archive::ArchiveError> set_backup_folder(
    const backups::BackupState& state, std::string_view text,
    const std::filesystem::path& config_path, std::mutex& config_write_lock);

// The change under a permit that the caller took before it handed the change over; given back
// when the change ends, whatever its outcome.
[[nodiscard]] std::expected<std::filesystem::path, archive::ArchiveError> set_backup_folder(
    async::SemaphorePermit permit, const backups::BackupState& state, std::string_view text,
    const std::filesystem::path& config_path, std::mutex& config_write_lock);

}  // namespace pellucor::runtime
