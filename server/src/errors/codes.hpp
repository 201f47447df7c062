// The error codes of the API, each text defined once, and `CodedError`, the error value of the
// operations whose callers tell failures apart: a fixed code to decide on and a message to show.
// A code says what went wrong, not how to answer it: the HTTP status of each answer is chosen in
// the HTTP layer (frame/api_errors.hpp), since the same code does not always get the same one.
// The engine protocol's WebSocket errors use the same codes and have no status at all.
#pragma once

#include <string>
#include <string_view>

namespace pellucor::errors {

// Requests the service cannot read or does not accept.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kRequestTooLarge = "request_too_large";
inline constexpr std::string_view kRequestTimeout = "request_timeout";
inline constexpr std::string_view kUnsupportedTransferCoding = "unsupported_transfer_coding";
inline constexpr std::string_view kProtocolMismatch = "protocol_mismatch";
inline constexpr std::string_view kMethodNotAllowed = "method_not_allowed";

// Who may ask.
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kOriginDenied = "origin_denied";
inline constexpr std::string_view kPreflightDenied = "preflight_denied";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kRateLimited = "rate_limited";

// What is asked for and the state it is in.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kShuttingDown = "shutting_down";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kConfiguration = "configuration";
inline constexpr std::string_view kInternalError = "internal_error";

// The archive.
inline constexpr std::string_view kArchiveFailed = "archive_failed";
inline constexpr std::string_view kArchiveDisabled = "archive_disabled";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kBackupFailed = "backup_failed";

// Tablebases.
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kInvalidPosition = "invalid_position";
inline constexpr std::string_view kUnsupportedPosition = "unsupported_position";
inline constexpr std::string_view kMissingTable = "missing_table";
inline constexpr std::string_view kCorruptTable = "corrupt_table";
inline constexpr std::string_view kProbeFailed = "probe_failed";

// Engines: their sessions, registrations, settings, removal and downloads.
inline constexpr std::string_view kEngineFailed = "engine_failed";
inline constexpr std::string_view kAlreadyRegistered = "already_registered";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kNotValidated = "not_validated";
inline constexpr std::string_view kInvalidOptions = "invalid_options";
inline constexpr std::string_view kTooManyFiles = "too_many_files";
inline constexpr std::string_view kRemoveFailed = "remove_failed";
inline constexpr std::string_view kDownloadUnavailable = "download_unavailable";

// Updates.
inline constexpr std::string_view kUpdateUnavailable = "update_unavailable";

// A failure: one of the codes above, for the caller to decide on, and the message the client is
// shown, which no caller inspects.
struct CodedError {
  std::string code;
  std::string message;

  friend bool operator==(const CodedError&, const CodedError&) = default;
};

}  // namespace pellucor::errors
