// Resolving, checking and saving the backup folder (see folder.hpp).
#include "backups/folder.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backups/copy.hpp"
#include "host/config.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/ids.hpp"
#include "text/unicode.hpp"

namespace pellucor::backups {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProbeRandomBytes = 8;

std::unexpected<archive::ArchiveError> refuse(std::string_view message) {
  return std::unexpected(backup_failed(message));
}

// A probe of a fixed name would be blocked forever by one a crash left behind (it is created
// exclusively), so the process id gets a random part.
std::expected<void, archive::ArchiveError> probe_writable(const fs::path& folder) {
  const auto random = text::random_hex(kProbeRandomBytes);
  if (!random) return refuse(kFolderNotWritable);
  const fs::path probe =
      folder / (std::string(kWriteProbePrefix) + std::to_string(::getpid()) + "-" + *random);
  if (!platform::write_new_file_synced(probe, "")) return refuse(kFolderNotWritable);
  if (!platform::remove_file(probe)) return refuse(kCannotUseFolder);
  return {};
}

// config.json rewritten with `backup_directory` set; every other member stays as parsed. The
// temporary file has a random name for the same reason as the probe, and is created 0600 like
// the configuration it replaces (the owner credential lives in its own file, never here).
std::expected<void, archive::ArchiveError> save_backup_directory(const fs::path& config_path,
                                                                 const fs::path& folder) {
  auto bytes = platform::read_file(config_path);
  if (!bytes) return refuse(kCannotUseFolder);
  auto value = host::read_config_document(*bytes);
  if (!value) return std::unexpected(archive::invalid_archive_json(value.error()));
  if (!value->is_object()) return refuse(host::kInvalidConfigurationDocument);
  (*value)[host::kBackupDirectoryKey] = folder.string();
  const std::string text = json::write_json(*value, json::Layout::pretty);
  // The service reads config.json at its next start and refuses it past this size: such a file
  // must never replace one that works.
  if (text.size() > host::kMaxConfigFileBytes) return refuse(kCannotSaveSetting);
  const auto random = text::random_hex(kProbeRandomBytes);
  if (!random) return refuse(kCannotSaveSetting);
  const fs::path temporary =
      config_path.parent_path() /
      (std::string(kSettingsTemporaryPrefix) + *random + std::string(kSettingsTemporarySuffix));
  if (!platform::write_new_file_synced(temporary, text)) {
    (void)platform::remove_file(temporary);
    return refuse(kCannotSaveSetting);
  }
  if (!platform::rename_replace(temporary, config_path)) {
    (void)platform::remove_file(temporary);
    return refuse(kCannotSaveConfiguration);
  }
  return {};
}

// A data directory removed or moved away under the running service must not come back as an
// empty tree that backups then fill where nobody looks, and one made anew at its path belongs to
// whichever service locked it: nothing inside it is made or used.
bool inside_lost_data_directory(const BackupState& state, const fs::path& folder) {
  return !state.folder->data_directory.refuse_if_lost(folder);
}

bool has_forbidden_character(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

}  // namespace

std::expected<fs::path, archive::ArchiveError> ensure_backup_folder(const BackupState& state) {
  auto folder = backup_folder(state);
  if (!folder) {
    return std::unexpected(
        archive::ArchiveError{errors::kConfiguration, std::string(kConfigureFolderFirst)});
  }
  if (inside_lost_data_directory(state, *folder)) {
    return refuse(platform::exists_following(*folder) ? kFolderUnavailable : kCannotCreateFolder);
  }
  if (!platform::create_directories(*folder)) return refuse(kCannotCreateFolder);
  auto canonical = platform::canonical_path(*folder);
  if (!canonical) return refuse(kFolderUnavailable);
  return *canonical;
}

std::expected<fs::path, archive::ArchiveError> change_backup_folder(const BackupState& state,
                                                                    std::string_view text,
                                                                    const fs::path& config_path,
                                                                    std::mutex& config_write_lock) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  if (text.size() > kFolderTextMaxBytes || trimmed.empty() || has_forbidden_character(text)) {
    return refuse(kEnterValidFolder);
  }
  const fs::path folder{std::string(trimmed)};
  if (!folder.is_absolute()) return refuse(kFolderNotAbsolute);
  if (inside_lost_data_directory(state, folder)) return refuse(kCannotUseFolder);
  if (!platform::create_directories(folder)) return refuse(kCannotUseFolder);
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return refuse(kCannotUseFolder);
  if (auto probed = probe_writable(*canonical); !probed) return std::unexpected(probed.error());

  std::lock_guard config_lock(config_write_lock);
  if (auto held = state.folder->data_directory.refuse_if_lost(config_path); !held) {
    return refuse(held.error());
  }
  if (auto saved = save_backup_directory(config_path, *canonical); !saved) {
    return std::unexpected(saved.error());
  }
  {
    std::lock_guard cell_lock(state.folder->mutex);
    state.folder->folder = *canonical;
  }
  return *canonical;
}

}  // namespace pellucor::backups
