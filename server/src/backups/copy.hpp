// The online copy of one SQLite database into another (1024 pages per step, progress into the
// backup status, a stop check before every step) and the validation of a backup database.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"
#include "backups/state.hpp"

namespace pellucor::backups {

inline constexpr int kCopyPagesPerStep = 1024;
inline constexpr std::string_view kCopyStopped = "Backup or restore stopped before completion";
inline constexpr std::string_view kSchemaIncompatible =
    "Backup schema is incompatible with this Ostrabine version";
inline constexpr std::string_view kIntegrityFailed = "Backup failed SQLite integrity validation";
inline constexpr std::string_view kInvalidReferences = "Backup contains invalid references";

// True once the service is stopping. A validation also calls it from a watcher thread of its own,
// so it must be safe to call from any thread.
using StopCheck = std::function<bool()>;

[[nodiscard]] archive::ArchiveError backup_failed(std::string_view message);

// The destination's transaction commits only with the last step, so a copy that fails or stops
// leaves the destination as it was.
[[nodiscard]] std::expected<void, archive::ArchiveError> copy_database(
    archive::Connection& source, archive::Connection& destination, const BackupState& state,
    const StopCheck& stopping);

// Schema version 4, a clean integrity and reference check, the columns the archive reads, and
// no trigger or view that the archive's own schema steps do not create (the offline snapshot's
// rule and text). A stop interrupts the checks within one pause (the integrity check of a large
// file would otherwise hold the shutdown for seconds) and ends them with `kCopyStopped`.
[[nodiscard]] std::expected<void, archive::ArchiveError> validate_backup_database(
    archive::Connection& connection, const StopCheck& stopping = {});

}  // namespace pellucor::backups
