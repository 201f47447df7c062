// `ArchiveError`, the error value of every archive operation: a fixed code and a fixed message.
// Details of SQLite or I/O failures are never composed into it.
#pragma once

#include <string>
#include <string_view>

namespace pellucor::archive {

inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeConflict = "conflict";
inline constexpr std::string_view kCodeBusy = "busy";
inline constexpr std::string_view kCodeArchiveFailed = "archive_failed";
inline constexpr std::string_view kCodeUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kCodeArchiveDisabled = "archive_disabled";

inline constexpr std::string_view kArchiveOperationFailed =
    "Archive operation failed; no partial transaction was committed";
inline constexpr std::string_view kArchiveLockUnavailable = "Archive lock unavailable";
inline constexpr std::string_view kArchiveWorkerFailed = "Archive worker failed";
inline constexpr std::string_view kArchiveStopping = "Archive is stopping";
inline constexpr std::string_view kInvalidArchiveJson = "Invalid archive JSON";
inline constexpr std::string_view kArchiveFileMoved =
    "Archive database file was moved or deleted while Ostrabine was running; nothing was saved";

struct ArchiveError {
  std::string code;
  std::string message;

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

[[nodiscard]] inline ArchiveError archive_failed() {
  return ArchiveError{std::string(kCodeArchiveFailed), std::string(kArchiveOperationFailed)};
}

[[nodiscard]] inline ArchiveError archive_file_moved() {
  return ArchiveError{std::string(kCodeArchiveFailed), std::string(kArchiveFileMoved)};
}

// Drops the parse error: stored or submitted JSON that does not read is one fixed answer.
template <typename JsonErrorT>
[[nodiscard]] ArchiveError invalid_archive_json(const JsonErrorT&) {
  return ArchiveError{std::string(kCodeInvalidRequest), std::string(kInvalidArchiveJson)};
}

}  // namespace pellucor::archive
