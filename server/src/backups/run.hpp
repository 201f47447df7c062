// One backup or restore on the locked live archive connection: a backup first removes the
// partial files that no run claims any more, then copies the archive into a hidden 0600 partial
// file of its own, switches it to the rollback journal, validates and syncs it and only then
// gives it its final name; a restore validates a listed file of the folder (opened
// without following links) and copies it into an empty archive, then brings the library up to
// date and empties the caches that answers were kept in; the library revision and the explorer
// generation end up past every value the live archive had handed out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"
#include "backups/copy.hpp"
#include "backups/partial.hpp"
#include "backups/state.hpp"

namespace pellucor::backups {

inline constexpr std::string_view kCannotCreateBackupFile = "Cannot create backup file";
inline constexpr std::string_view kRestoreNeedsEmpty =
    "Restore requires an empty Ostrabine archive. Existing games were not changed";
inline constexpr std::string_view kChooseRegularFile =
    "Choose a regular backup file in the configured folder";

// "pellucor-{milliseconds}-{16 lower-case hex digits}.sqlite3".
[[nodiscard]] std::optional<std::string> new_backup_name();

// The connection is the live archive's, locked by the caller for the whole call. Returns the
// name of the file written or restored.
[[nodiscard]] std::expected<std::string, archive::ArchiveError> run_backup_or_restore(
    archive::Connection& live, const BackupState& state, const Request& request,
    const StopCheck& stopping);

}  // namespace pellucor::backups
