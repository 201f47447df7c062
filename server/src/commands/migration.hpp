// Brings a data directory of the older layout (archive database `archive.sqlite3` directly in
// the data directory) to the current one (`archive/archive.sqlite3`), journalled so that an
// interrupted run completes at the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/data_directory.hpp"

namespace pellucor::commands {

inline constexpr std::string_view kMigrationJournalName = ".archive-layout-migration.json";
inline constexpr std::string_view kTemporaryConfigPrefix = ".config-layout-";

// Runs with the lock held, before the configuration is loaded for use. `config_path` is the
// data directory's `config.json`, or the `--config` path unchanged. Failure: a message.
[[nodiscard]] std::expected<void, std::string> migrate_archive_layout(
    const host::DataDirectoryLock& lock, const std::filesystem::path& config_path);

// host::ensure_initialized, then, when `config.json` existed, the migration above: true when the
// directory has just been initialised, false when its configuration loaded and its layout is
// current.
[[nodiscard]] std::expected<bool, std::string> ensure_initialized_and_migrated(
    const host::DataDirectoryLock& lock, bool docker);

// true when the data directory joined with `archive` names "archive.sqlite3" directly in the
// data directory (also through an absolute path or `..`).
[[nodiscard]] bool is_legacy_archive_path(const host::DataDirectoryLock& lock,
                                          std::string_view archive);

}  // namespace pellucor::commands
