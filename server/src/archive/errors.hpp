// `ArchiveError`, the error value of every archive operation: a fixed code and a fixed message.
// Details of SQLite or I/O failures are never composed into it; SQLite's result codes ride along
// beside it, where no client sees them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "archive/sqlite.hpp"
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

// The SQLite result codes of the call that made an archive operation fail: for a debugger and
// for tests, so that "Archive operation failed" can be told apart (a full disk, a read-only file,
// a constraint, a corrupt page). Never written into an answer, an event or a log line. All zero
// where no SQLite call failed (a row missing where one must be, a stored value out of range).
struct SqliteCause {
  int code = 0;           // the primary result code, such as SQLITE_CONSTRAINT
  int extended_code = 0;  // the extended one, such as SQLITE_CONSTRAINT_UNIQUE; else `code`

  friend bool operator==(const SqliteCause&, const SqliteCause&) = default;
};

// A coded error (the code decides, the message is shown) with its SQLite cause. Errors compare
// equal by code and message alone, through `errors::CodedError`'s equality: the cause tells why an
// operation failed, not what its caller is told. The HTTP layer takes it as an
// `errors::CodedError`, whose answer holds the code and the message only.
struct ArchiveError : errors::CodedError {
  ArchiveError() = default;
  ArchiveError(errors::Code code, std::string message, SqliteCause sqlite = {})
      : errors::CodedError{code, std::move(message)}, cause(sqlite) {}
  // A coded error raised without SQLite (`errors::fail`) is an archive error without a cause.
  ArchiveError(errors::CodedError error)  // NOLINT(google-explicit-constructor)
      : errors::CodedError(std::move(error)) {}

  SqliteCause cause;
};

[[nodiscard]] inline ArchiveError archive_failed(SqliteCause cause = {}) {
  return ArchiveError{kCodeArchiveFailed, std::string(kArchiveOperationFailed), cause};
}

[[nodiscard]] inline SqliteCause cause_of(const SqliteError& error) {
  return SqliteCause{error.code, error.extended_code};
}

// A request the archive refuses as malformed, with the message that says why.
[[nodiscard]] inline ArchiveError invalid_request(std::string_view message) {
  return ArchiveError{kCodeInvalidRequest, std::string(message)};
}

// `return archive_failure();` where an operation fails for a reason of its own (no row where one
// must be, a stored value out of range): no SQLite call failed, so there is no cause.
[[nodiscard]] inline std::unexpected<ArchiveError> archive_failure() {
  return std::unexpected(archive_failed());
}

// `return archive_failure(connection.last_error());` where a SQLite call inside the condition
// failed just now (nothing else may have run on the connection since).
[[nodiscard]] inline std::unexpected<ArchiveError> archive_failure(const SqliteError& error) {
  return std::unexpected(archive_failed(cause_of(error)));
}

// `if (!row || !*row) return archive_failure(row);`: the failed call's codes when the result
// holds a failure, no cause when it holds a value that the operation cannot use. Given results
// of calls made one after the other (`if (!a || !b) return archive_failure(a, b);`), the first
// that holds a failure.
template <typename... T>
[[nodiscard]] std::unexpected<ArchiveError> archive_failure(const SqliteResult<T>&... results) {
  std::unexpected<ArchiveError> failure = archive_failure();
  (void)(... || (!results && (failure = archive_failure(results.error()), true)));
  return failure;
}

[[nodiscard]] inline ArchiveError archive_file_moved(SqliteCause cause = {}) {
  return ArchiveError{kCodeArchiveFailed, std::string(kArchiveFileMoved), cause};
}

// Drops the parse error: stored or submitted JSON that does not read is one fixed answer.
template <typename JsonErrorT>
[[nodiscard]] ArchiveError invalid_archive_json(const JsonErrorT&) {
  return ArchiveError{kCodeInvalidRequest, std::string(kInvalidArchiveJson)};
}

}  // namespace pellucor::archive
