// `ArchiveError`, the error value of every archive operation: a fixed code and a fixed message.
// Details of SQLite or I/O failures are never composed into it.
#pragma once

#include <string>
#include <string_view>

#include "errors/codes.hpp"

namespace pellucor::archive {

// The codes the archive raises, under the names its operations and tests use.
inline constexpr errors::Code kCodeInvalidRequest = errors::kInvalidRequest;
inline constexpr errors::Code kCodeNotFound = errors::kNotFound;
inline constexpr errors::Code kCodeConflict = errors::kConflict;
inline constexpr errors::Code kCodeBusy = errors::kBusy;
inline constexpr errors::Code kCodeArchiveFailed = errors::kArchiveFailed;
inline constexpr errors::Code kCodeUnsupportedVersion = errors::kUnsupportedVersion;
inline constexpr errors::Code kCodeArchiveDisabled = errors::kArchiveDisabled;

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
  return ArchiveError{kCodeArchiveFailed, std::string(kArchiveOperationFailed)};
}

// A request the archive refuses as malformed, with the message that says why.
[[nodiscard]] inline ArchiveError invalid_request(std::string_view message) {
  return ArchiveError{kCodeInvalidRequest, std::string(message)};
}

// `return archive_failure();` where a statement fails.
[[nodiscard]] inline std::unexpected<ArchiveError> archive_failure() {
  return std::unexpected(archive_failed());
}

[[nodiscard]] inline ArchiveError archive_file_moved() {
  return ArchiveError{kCodeArchiveFailed, std::string(kArchiveFileMoved)};
}

// Drops the parse error: stored or submitted JSON that does not read is one fixed answer.
template <typename JsonErrorT>
[[nodiscard]] ArchiveError invalid_archive_json(const JsonErrorT&) {
  return ArchiveError{kCodeInvalidRequest, std::string(kInvalidArchiveJson)};
}

}  // namespace pellucor::archive
