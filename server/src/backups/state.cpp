// The backup state's status moves and the backup file name rule (see state.hpp).
#include "backups/state.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace pellucor::backups {

namespace {

// Only ASCII letters, digits, '-' and '.' pass. Every byte of a multi-byte UTF-8 character fails,
// and so do '/', '\' and spaces.
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Runs the change with the status mutex held, so a concurrent status_snapshot sees the status from
// before the move or after it, never part of one.
template <typename Change>
void change_status(const BackupState& state, Change change) {
  std::lock_guard lock(state.status->mutex);
  change(state.status->status);
}

}  // namespace

// The length bound is checked before the starts/ends tests and the byte scan. For example,
// "pellucor-a.sqlite3" passes, "pellucor-a b.sqlite3" fails on the space, and any name over 159
// bytes fails at once.
bool is_backup_file_name(std::string_view name) {
  if (name.size() < kBackupNamePrefix.size() || name.size() > kBackupNameMaxBytes) return false;
  if (!name.starts_with(kBackupNamePrefix) || !name.ends_with(kBackupNameSuffix)) return false;
  for (char c : name) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

// Hands back a copy taken under the folder mutex, so the caller uses the path without holding the
// lock.
std::optional<std::filesystem::path> backup_folder(const BackupState& state) {
  std::lock_guard lock(state.folder->mutex);
  return state.folder->folder;
}

std::string status_json_text(const BackupStatus& status) {
  nlohmann::json value = nlohmann::json::object();
  value["state"] = status.state;
  if (status.action) value["action"] = *status.action;
  if (status.phase) value["phase"] = *status.phase;
  if (status.percent) {
    // percent_is_integer picks the JSON number kind: 0 and 100 go out as integers, and copy
    // progress keeps its fraction (50.0).
    if (status.percent_is_integer) {
      value["percent"] = static_cast<std::int64_t>(*status.percent);
    } else {
      value["percent"] = *status.percent;
    }
  }
  if (status.file) value["file"] = *status.file;
  if (status.message) value["message"] = *status.message;
  return json::write_json(value);
}

// A copy made under the lock; later moves of the shared status do not show in it.
BackupStatus status_snapshot(const BackupState& state) {
  std::lock_guard lock(state.status->mutex);
  return state.status->status;
}

void mark_running(const BackupState& state, std::string_view action) {
  change_status(state, [&](BackupStatus& status) {
    // The whole status is replaced, so a file name or message left by the previous run does not
    // carry into this one.
    status = BackupStatus{.state = std::string(kStateRunning),
                          .action = std::string(action),
                          .phase = std::string(kPhaseWaiting),
                          .percent = 0.0,
                          .percent_is_integer = true,
                          .file = std::nullopt,
                          .message = std::nullopt};
  });
}

void set_phase(const BackupState& state, std::string_view phase) {
  change_status(state, [&](BackupStatus& status) { status.phase = std::string(phase); });
}

void set_copy_progress(const BackupState& state, double percent) {
  change_status(state, [&](BackupStatus& status) {
    status.phase = std::string(kPhaseCopying);
    status.percent = percent;
    status.percent_is_integer = false;
  });
}

void mark_complete(const BackupState& state, std::string_view file) {
  change_status(state, [&](BackupStatus& status) {
    status.state = std::string(kStateComplete);
    status.file = std::string(file);
    status.percent = 100.0;
    status.percent_is_integer = true;
    status.phase = std::string(kPhaseComplete);
  });
}

// Action, phase and percent are kept as they were, so a failed status still shows how far the run
// got.
void mark_failed(const BackupState& state, std::string_view message) {
  change_status(state, [&](BackupStatus& status) {
    status.state = std::string(kStateFailed);
    status.message = std::string(message);
  });
}

}  // namespace pellucor::backups
