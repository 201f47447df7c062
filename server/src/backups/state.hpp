// The shared state of the archive backups: the backup folder cell, the status object that the
// listing shows as `job`, and the backup permit (one backup, restore or folder change at a
// time); the run's request body and the rule that says which file names are backup files.
//
// The permit is an asynchronous semaphore of the network layer; this header only names it so
// that the backups' core builds without Asio (runtime/backup_state.hpp creates it:
// `new_backup_state`).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/data_directory.hpp"

namespace pellucor::async {
class AsyncSemaphore;
}

namespace pellucor::backups {

inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateComplete = "complete";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kPhaseWaiting = "Waiting for archive";
inline constexpr std::string_view kPhaseCopying = "Copying database pages";
inline constexpr std::string_view kPhaseValidating = "Validating backup";
inline constexpr std::string_view kPhaseComplete = "Complete";
inline constexpr std::string_view kActionBackup = "backup";
inline constexpr std::string_view kActionRestore = "restore";

inline constexpr std::string_view kBackupNamePrefix = "pellucor-";
inline constexpr std::string_view kBackupNameSuffix = ".sqlite3";
inline constexpr std::size_t kBackupNameMaxBytes = 159;

// `percent` is the integer 0 when a run is accepted and 100 when it completes; while pages are
// copied it is a floating-point number, written with its fraction (50.0).
struct BackupStatus {
  std::string state{kStateIdle};
  std::optional<std::string> action;
  std::optional<std::string> phase;
  std::optional<double> percent;
  bool percent_is_integer = true;
  std::optional<std::string> file;
  std::optional<std::string> message;
};

struct BackupFolder {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  // Set when the state is made, never changed: no folder is made or used inside the data
  // directory once it is no longer the one the service locked.
  host::DataDirectoryIdentity data_directory;
};

struct BackupStatusCell {
  std::mutex mutex;
  BackupStatus status;
};

// Copies share the three members.
struct BackupState {
  std::shared_ptr<BackupFolder> folder;
  std::shared_ptr<BackupStatusCell> status;
  std::shared_ptr<async::AsyncSemaphore> permit;
};

// The body of a start: `action` "backup" or "restore", `file` a listed name for a restore.
struct Request {
  std::string action;
  std::string file;
};

[[nodiscard]] bool is_backup_file_name(std::string_view name);

// The folder as set (not created, not resolved).
[[nodiscard]] std::optional<std::filesystem::path> backup_folder(const BackupState& state);

// The status object as compact JSON with its keys in sorted order.
[[nodiscard]] std::string status_json_text(const BackupStatus& status);
[[nodiscard]] BackupStatus status_snapshot(const BackupState& state);

// The moves of the status object (each under the status mutex).
void mark_running(const BackupState& state, std::string_view action);
void set_phase(const BackupState& state, std::string_view phase);
void set_copy_progress(const BackupState& state, double percent);
void mark_complete(const BackupState& state, std::string_view file);
void mark_failed(const BackupState& state, std::string_view message);

}  // namespace pellucor::backups
