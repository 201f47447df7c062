// The online copy and the backup validation (see copy.hpp).
#include "backups/copy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "archive/handle.hpp"
#include "archive/schema.hpp"
#include "archive/snapshot.hpp"
#include "archive_service/read_models.hpp"

namespace pellucor::backups {

namespace {

constexpr std::chrono::milliseconds kBusyPause{50};
constexpr double kMaxCopyPercent = 99.0;

// Finishes the online backup on every way out; its own return code says nothing new.
struct OnlineBackup {
  explicit OnlineBackup(sqlite3_backup* started) : backup(started) {}
  sqlite3_backup* backup;
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;
  ~OnlineBackup() { (void)sqlite3_backup_finish(backup); }
};

// Interrupts the connection's statements once the service is stopping. The integrity check of a
// large file runs for seconds inside one SQLite call, where no check between steps can see a
// stop, so a thread of its own looks at the stop signal every pause until the validation ends.
// It interrupts again at every pause: SQLite forgets an interrupt that comes while no statement
// runs, as between two checks. Once `finish` has returned no interrupt can follow, so the
// connection's later statements are never hit by one meant for the validation.
class InterruptOnStop {
 public:
  InterruptOnStop(sqlite3* db, const StopCheck& stopping) {
    if (!stopping) return;
    try {
      watcher_ = std::thread([this, db, &stopping] { watch(db, stopping); });
    } catch (const std::system_error&) {
      // Without a thread the validation runs to its end, as it did before it could be stopped.
    }
  }
  InterruptOnStop(const InterruptOnStop&) = delete;
  InterruptOnStop& operator=(const InterruptOnStop&) = delete;
  ~InterruptOnStop() { finish(); }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ended_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void watch(sqlite3* db, const StopCheck& stopping) {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (stopping()) sqlite3_interrupt(db);
      ended_.wait_for(lock, kBusyPause);
    }
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
  std::thread watcher_;
};

std::expected<void, archive::ArchiveError> run_validation_checks(archive::Connection& connection) {
  auto version = connection.query_int(archive::kReadUserVersion);
  if (!version) return archive::archive_failure(version);
  if (*version != archive::kArchiveSchemaVersion) {
    return std::unexpected(backup_failed(kSchemaIncompatible));
  }
  auto integrity = archive::integrity_check(connection);
  if (!integrity) return std::unexpected(integrity.error());
  if (*integrity != archive::kIntegrityOk) return std::unexpected(backup_failed(kIntegrityFailed));
  {
    auto check = connection.prepare(archive::kForeignKeyCheck);
    if (!check) return archive::archive_failure(check);
    auto row = check->step();
    if (!row) return archive::archive_failure(row);
    if (*row) return std::unexpected(backup_failed(kInvalidReferences));
  }
  if (auto probed = archive::probe_backup_tables(connection); !probed) return probed;
  auto foreign =
      archive::has_foreign_schema_objects(connection, archive_service::archive_read_models());
  if (!foreign) return archive::archive_failure(foreign);
  if (*foreign) return std::unexpected(backup_failed(archive::kSnapshotUnsupportedSchema));
  return {};
}

double copy_percent(int total, int remaining) {
  if (total < 1) return 0.0;
  const auto done = static_cast<std::int64_t>(total) - remaining;
  return std::min(kMaxCopyPercent, static_cast<double>(done) * 100.0 / total);
}

}  // namespace

archive::ArchiveError backup_failed(std::string_view message) {
  return archive::ArchiveError{errors::kBackupFailed, std::string(message)};
}

std::expected<void, archive::ArchiveError> copy_database(archive::Connection& source,
                                                         archive::Connection& destination,
                                                         const BackupState& state,
                                                         const StopCheck& stopping) {
  sqlite3_backup* started = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
  if (started == nullptr) return archive::archive_failure(destination.last_error());
  OnlineBackup backup{started};
  while (true) {
    if (stopping()) return std::unexpected(backup_failed(kCopyStopped));
    const int rc = sqlite3_backup_step(backup.backup, kCopyPagesPerStep);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_DONE) {
      // A step answers with the extended code; its low byte is the primary one.
      return std::unexpected(archive::archive_failed({rc & 0xff, rc}));
    }
    set_copy_progress(state, copy_percent(sqlite3_backup_pagecount(backup.backup),
                                          sqlite3_backup_remaining(backup.backup)));
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_OK) std::this_thread::sleep_for(kBusyPause);
  }
}

std::expected<void, archive::ArchiveError> validate_backup_database(archive::Connection& connection,
                                                                    const StopCheck& stopping) {
  const auto stopped = [&stopping] { return stopping && stopping(); };
  if (stopped()) return std::unexpected(backup_failed(kCopyStopped));
  InterruptOnStop interrupt(connection.raw(), stopping);
  auto checked = run_validation_checks(connection);
  interrupt.finish();
  // An interrupted statement fails like a broken file: the stop is the reason to report, and a
  // stop that came as the checks ended still ends the run.
  if (stopped()) return std::unexpected(backup_failed(kCopyStopped));
  return checked;
}

}  // namespace pellucor::backups
