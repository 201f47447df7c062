// The error codes of the API as one enum with one table of their names, and `CodedError`, the
// error value of the operations whose callers tell failures apart: a fixed code to decide on and
// a message to show. Code decides on the enum, so a misspelt code does not compile; only the
// writers of JSON turn a code into its name.
// A code says what went wrong, not how to answer it: the HTTP status of each answer is chosen in
// the HTTP layer (frame/api_errors.hpp), since the same code does not always get the same one.
// The engine protocol's WebSocket errors use the same codes and have no status at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace pellucor::errors {

enum class Code : std::uint8_t {
  // Requests the service cannot read or does not accept.
  invalid_request,
  request_too_large,
  request_timeout,
  unsupported_transfer_coding,
  protocol_mismatch,
  method_not_allowed,
  // Who may ask.
  unauthorized,
  origin_denied,
  preflight_denied,
  forbidden,
  rate_limited,
  // What is asked for and the state it is in.
  not_found,
  conflict,
  busy,
  shutting_down,
  stopping,
  unavailable,
  configuration,
  internal_error,
  // The archive.
  archive_failed,
  archive_disabled,
  unsupported_version,
  backup_failed,
  // Tablebases.
  disabled,
  invalid_position,
  unsupported_position,
  missing_table,
  corrupt_table,
  probe_failed,
  // Engines: their sessions, registrations, settings, removal and downloads.
  engine_failed,
  already_registered,
  cancelled,
  not_validated,
  invalid_options,
  too_many_files,
  remove_failed,
  download_unavailable,
  // Updates.
  update_unavailable,
};

// The text of each code as clients see it, in the enum's order.
struct CodeName {
  Code code;
  std::string_view name;
};
inline constexpr CodeName kCodeNames[] = {
    {Code::invalid_request, "invalid_request"},
    {Code::request_too_large, "request_too_large"},
    {Code::request_timeout, "request_timeout"},
    {Code::unsupported_transfer_coding, "unsupported_transfer_coding"},
    {Code::protocol_mismatch, "protocol_mismatch"},
    {Code::method_not_allowed, "method_not_allowed"},
    {Code::unauthorized, "unauthorized"},
    {Code::origin_denied, "origin_denied"},
    {Code::preflight_denied, "preflight_denied"},
    {Code::forbidden, "forbidden"},
    {Code::rate_limited, "rate_limited"},
    {Code::not_found, "not_found"},
    {Code::conflict, "conflict"},
    {Code::busy, "busy"},
    {Code::shutting_down, "shutting_down"},
    {Code::stopping, "stopping"},
    {Code::unavailable, "unavailable"},
    {Code::configuration, "configuration"},
    {Code::internal_error, "internal_error"},
    {Code::archive_failed, "archive_failed"},
    {Code::archive_disabled, "archive_disabled"},
    {Code::unsupported_version, "unsupported_version"},
    {Code::backup_failed, "backup_failed"},
    {Code::disabled, "disabled"},
    {Code::invalid_position, "invalid_position"},
    {Code::unsupported_position, "unsupported_position"},
    {Code::missing_table, "missing_table"},
    {Code::corrupt_table, "corrupt_table"},
    {Code::probe_failed, "probe_failed"},
    {Code::engine_failed, "engine_failed"},
    {Code::already_registered, "already_registered"},
    {Code::cancelled, "cancelled"},
    {Code::not_validated, "not_validated"},
    {Code::invalid_options, "invalid_options"},
    {Code::too_many_files, "too_many_files"},
    {Code::remove_failed, "remove_failed"},
    {Code::download_unavailable, "download_unavailable"},
    {Code::update_unavailable, "update_unavailable"},
};

// Every code has its row, at the code's own place, so `name` is one index.
consteval bool code_names_complete() {
  constexpr std::size_t kCount = std::to_underlying(Code::update_unavailable) + 1;
  if (std::size(kCodeNames) != kCount) return false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (std::to_underlying(kCodeNames[i].code) != i) return false;
  }
  return true;
}
static_assert(code_names_complete(), "kCodeNames needs one row per Code, in the enum's order");

[[nodiscard]] constexpr std::string_view name(Code code) {
  return kCodeNames[std::to_underlying(code)].name;
}

// For test failure messages.
inline std::ostream& operator<<(std::ostream& out, Code code) { return out << name(code); }

// The codes under the names the services' code uses.
inline constexpr Code kInvalidRequest = Code::invalid_request;
inline constexpr Code kRequestTooLarge = Code::request_too_large;
inline constexpr Code kRequestTimeout = Code::request_timeout;
inline constexpr Code kUnsupportedTransferCoding = Code::unsupported_transfer_coding;
inline constexpr Code kProtocolMismatch = Code::protocol_mismatch;
inline constexpr Code kMethodNotAllowed = Code::method_not_allowed;
inline constexpr Code kUnauthorized = Code::unauthorized;
inline constexpr Code kOriginDenied = Code::origin_denied;
inline constexpr Code kPreflightDenied = Code::preflight_denied;
inline constexpr Code kForbidden = Code::forbidden;
inline constexpr Code kRateLimited = Code::rate_limited;
inline constexpr Code kNotFound = Code::not_found;
inline constexpr Code kConflict = Code::conflict;
inline constexpr Code kBusy = Code::busy;
inline constexpr Code kShuttingDown = Code::shutting_down;
inline constexpr Code kStopping = Code::stopping;
inline constexpr Code kUnavailable = Code::unavailable;
inline constexpr Code kConfiguration = Code::configuration;
inline constexpr Code kInternalError = Code::internal_error;
inline constexpr Code kArchiveFailed = Code::archive_failed;
inline constexpr Code kArchiveDisabled = Code::archive_disabled;
inline constexpr Code kUnsupportedVersion = Code::unsupported_version;
inline constexpr Code kBackupFailed = Code::backup_failed;
inline constexpr Code kDisabled = Code::disabled;
inline constexpr Code kInvalidPosition = Code::invalid_position;
inline constexpr Code kUnsupportedPosition = Code::unsupported_position;
inline constexpr Code kMissingTable = Code::missing_table;
inline constexpr Code kCorruptTable = Code::corrupt_table;
inline constexpr Code kProbeFailed = Code::probe_failed;
inline constexpr Code kEngineFailed = Code::engine_failed;
inline constexpr Code kAlreadyRegistered = Code::already_registered;
inline constexpr Code kCancelled = Code::cancelled;
inline constexpr Code kNotValidated = Code::not_validated;
inline constexpr Code kInvalidOptions = Code::invalid_options;
inline constexpr Code kTooManyFiles = Code::too_many_files;
inline constexpr Code kRemoveFailed = Code::remove_failed;
inline constexpr Code kDownloadUnavailable = Code::download_unavailable;
inline constexpr Code kUpdateUnavailable = Code::update_unavailable;

// A failure: one of the codes above, for the caller to decide on, and the message the client is
// shown, which no caller inspects.
struct CodedError {
  Code code;
  std::string message;

  friend bool operator==(const CodedError&, const CodedError&) = default;
};

}  // namespace pellucor::errors
