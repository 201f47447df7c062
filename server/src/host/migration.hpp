// Brings a data directory of the older layout (archive database `archive.sqlite3` directly in
// the data directory) to the current one (`archive/archive.sqlite3`), journalled so that an
// interrupted run completes at the next start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellucor::host {

struct DataDirectoryLock;

inline constexpr std::string_view kNewArchiveReference = "archive/archive.sqlite3";
inline constexpr std::string_view kMigrationJournalName = ".archive-layout-migration.json";
inline constexpr std::string_view kTemporaryConfigPrefix = ".config-layout-";

// Runs with the lock held, before the configuration is loaded for use. `config_path` is the
// data directory's `config.json`, or the `--config` path unchanged. Failure: a message.
[[nodiscard]] std::expected<void, std::string> migrate_archive_layout(
    const DataDirectoryLock& lock, const std::filesystem::path& config_path);

// true when the data directory joined with `archive` names "archive.sqlite3" directly in the
// data directory (also through an absolute path or `..`).
[[nodiscard]] bool is_legacy_archive_path(const DataDirectoryLock& lock, std::string_view archive);

}  // namespace pellucor::host
