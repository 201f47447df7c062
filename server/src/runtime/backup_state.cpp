// The backups' state and folder change (see backup_state.hpp).
#include "runtime/backup_state.hpp"

#include "async/semaphore.hpp"
#include "backups/folder.hpp"

namespace pellucor::runtime {

backups::BackupState new_backup_state(std::optional<std::filesystem::path> folder,
                                      host::DataDirectoryIdentity data_directory) {
  // The folder and the data-directory identity share one cell, so every copy of the returned state
  // sees the same folder.
  auto cell = std::make_shared<backups::BackupFolder>();
  cell->folder = std::move(folder);
  cell->data_directory = std::move(data_directory);
  // The semaphore starts with one permit, so only one holder of `state.permit` runs at a time; the
  // status cell starts default-built.
  return backups::BackupState{std::move(cell), std::make_shared<backups::BackupStatusCell>(),
                              async::AsyncSemaphore::create(1)};
}

std::expected<async::SemaphorePermit, archive::ArchiveError> take_folder_change_permit(
    const backups::BackupState& state) {
  // try_acquire returns at once; an empty result means the permit is held, and becomes a busy
  // error with the backups' wait-for-run text.
  auto permit = state.permit->try_acquire();
  if (!permit) {
    return std::unexpected(
        archive::ArchiveError{archive::kCodeBusy, std::string(backups::kWaitForRun)});
  }
  return std::move(*permit);
}

std::expected<std::filesystem::path, archive::ArchiveError> set_backup_folder(
    const backups::BackupState& state, std::string_view text,
    const std::filesystem::path& config_path, std::mutex& config_write_lock) {
  auto permit = take_folder_change_permit(state);
  if (!permit) return std::unexpected(permit.error());
  return set_backup_folder(std::move(*permit), state, text, config_path, config_write_lock);
}

std::expected<std::filesystem::path, archive::ArchiveError> set_backup_folder(
    async::SemaphorePermit permit, const backups::BackupState& state, std::string_view text,
    const std::filesystem::path& config_path, std::mutex& config_write_lock) {
  auto changed = backups::change_backup_folder(state, text, config_path, config_write_lock);
  // Given back once the change returns, whatever its outcome, so the next holder can take it.
  permit.release();
  return changed;
}

}  // namespace pellucor::runtime
