// `ArchiveError`, the error value of every archive operation: a fixed code and a fixed message.
// Details of SQLite or I/O failures are never composed into it.
#pragma once

#include <string>
#include <string_view>

#include "errors/codes.hpp"

namespace pellucor::archive {

// The codes the archive raises, under the names its operations and tests use.
inline constexpr std::string_view kCodeInvalidRequest = errors::kInvalidRequest;
inline constexpr std::string_view kCodeNotFound = errors::kNotFound;
inline constexpr std::string_view kCodeConflict = errors::kConflict;
inline constexpr std::string_view kCodeBusy = errors::kBusy;
inline constexpr std::string_view kCodeArchiveFailed = errors::kArchiveFailed;
inline constexpr std::string_view kCodeUnsupportedVersion = errors::kUnsupportedVersion;
inline constexpr std::string_view kCodeArchiveDisabled = errors::kArchiveDisabled;

inline constexpr std::string_view kArchiveOperationFailed =
    "Archive operation failed; no partial transaction was committed";
inline constexpr std::string_view kArchiveLockUnavailable = "Archive lock unavailable";
inline constexpr std::string_view kArchiveWorkerFailed = "Archive worker failed";
inline constexpr std::string_view kArchiveStopping = "Archive is stopping";
inline constexpr std::string_view kInvalidArchiveJson = "Invalid archive JSON";
inline constexpr std::string_view kArchiveFileMoved =
    "Archive database file was moved or deleted while Ostrabine was running; nothing was saved";

using ArchiveError = errors::CodedError;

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
