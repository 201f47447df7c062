// The online copy and the backup validation (see copy.hpp).
#include "backups/copy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "archive/handle.hpp"
#include "archive/schema.hpp"
#include "archive/snapshot.hpp"

namespace pellucor::backups {

namespace {

constexpr std::chrono::milliseconds kBusyPause{50};
constexpr double kMaxCopyPercent = 99.0;
constexpr std::string_view kIntegrityOk = "ok";
constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";
constexpr std::string_view kReadUserVersion = "PRAGMA user_version";
constexpr std::array<std::string_view, 4> kProbes{
    "SELECT id,revision,document FROM games LIMIT 0", "SELECT id,name FROM collections LIMIT 0",
    "SELECT collection_id,game_id FROM memberships LIMIT 0",
    "SELECT game_id,id,metadata,payload FROM analysis_runs LIMIT 0"};

// Finishes the online backup on every way out; its own return code says nothing new.
struct OnlineBackup {
  explicit OnlineBackup(sqlite3_backup* started) : backup(started) {}
  sqlite3_backup* backup;
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;
  ~OnlineBackup() { (void)sqlite3_backup_finish(backup); }
};

double copy_percent(int total, int remaining) {
  if (total < 1) return 0.0;
  const auto done = static_cast<std::int64_t>(total) - remaining;
  return std::min(kMaxCopyPercent, static_cast<double>(done) * 100.0 / total);
}

}  // namespace

archive::ArchiveError backup_failed(std::string_view message) {
  return archive::ArchiveError{std::string(kCodeBackupFailed), std::string(message)};
}

std::expected<void, archive::ArchiveError> copy_database(archive::Connection& source,
                                                         archive::Connection& destination,
                                                         const BackupState& state,
                                                         const StopCheck& stopping) {
  sqlite3_backup* started = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
  if (started == nullptr) return std::unexpected(archive::archive_failed());
  OnlineBackup backup{started};
  while (true) {
    if (stopping()) return std::unexpected(backup_failed(kCopyStopped));
    const int rc = sqlite3_backup_step(backup.backup, kCopyPagesPerStep);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_DONE) {
      return std::unexpected(archive::archive_failed());
    }
    set_copy_progress(state, copy_percent(sqlite3_backup_pagecount(backup.backup),
                                          sqlite3_backup_remaining(backup.backup)));
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_OK) std::this_thread::sleep_for(kBusyPause);
  }
}

std::expected<void, archive::ArchiveError> validate_backup_database(
    archive::Connection& connection) {
  auto version = connection.query_int(kReadUserVersion);
  if (!version) return std::unexpected(archive::archive_failed());
  if (*version != archive::kArchiveSchemaVersion) {
    return std::unexpected(backup_failed(kSchemaIncompatible));
  }
  auto integrity = archive::integrity_check(connection);
  if (!integrity) return std::unexpected(archive::archive_failed());
  if (*integrity != kIntegrityOk) return std::unexpected(backup_failed(kIntegrityFailed));
  {
    auto check = connection.prepare(kForeignKeyCheck);
    if (!check) return std::unexpected(archive::archive_failed());
    auto row = check->step();
    if (!row) return std::unexpected(archive::archive_failed());
    if (*row) return std::unexpected(backup_failed(kInvalidReferences));
  }
  for (std::string_view probe : kProbes) {
    if (auto prepared = connection.prepare(probe); !prepared) {
      return std::unexpected(archive::archive_failed());
    }
  }
  auto foreign = archive::has_foreign_schema_objects(connection);
  if (!foreign) return std::unexpected(archive::archive_failed());
  if (*foreign) return std::unexpected(backup_failed(archive::kSnapshotUnsupportedSchema));
  return {};
}

}  // namespace pellucor::backups
