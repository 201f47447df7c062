// The listing behind GET /api/v1/archive/backups: the resolved folder, its backup files (regular
// files whose names pass the rule, never links, at most 1000) sorted by name bytes, and a copy
// of the backup status as `job`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "backups/state.hpp"

namespace pellucor::backups {

inline constexpr std::size_t kMaxListedBackups = 1000;
inline constexpr std::string_view kTooManyBackups =
    "More than 1000 backups in this folder; move older backups to another folder";
inline constexpr std::string_view kFolderWorkerFailed = "Backup folder worker failed";

// The listing object as compact JSON text, keys in sorted order.
[[nodiscard]] std::expected<std::string, archive::ArchiveError> list_backup_files(
    const BackupState& state);

}  // namespace pellucor::backups
