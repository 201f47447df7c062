// The HTTP status of every coded error answer of the API (the `{code, message}` body of
// errors.hpp), chosen here and nowhere else. Plain-text refusals of bodies, queries and paths
// that cannot be read (400, 415, 422) carry no code; the guard answers a plain 400 as
// kMalformedRequest and a plain 405 as kMethodNotAllowed.
//
// A code does not fix its status. "busy" asks the client to retry shortly (429) where the work
// is short and shared (connections, tickets, the archive, tablebases), but says "one at a time"
// (409) where one run holds the place for long (a backup, a download, an engine validation or
// settings check); "configuration" is 500, 409 or 400 by what failed. So each answer the HTTP
// layer raises itself is named by its situation (an `ErrorKind`), and the errors that services
// raise (`errors::CodedError`, no status) get theirs from the family of routes that answers them.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/codes.hpp"
#include "frame/http.hpp"

namespace pellucor::frame {

// A code and the status it is answered with.
struct ErrorKind {
  errors::Code code;
  std::uint16_t status;

  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;
};

// ---- Requests the server cannot read or does not accept ----
inline constexpr ErrorKind kMalformedRequest{errors::kInvalidRequest, 400};
inline constexpr ErrorKind kTargetTooLong{errors::kInvalidRequest, 414};
inline constexpr ErrorKind kHeaderTooLarge{errors::kInvalidRequest, 431};
inline constexpr ErrorKind kTransferCodingUnsupported{errors::kUnsupportedTransferCoding, 501};
inline constexpr ErrorKind kRequestTooLarge{errors::kRequestTooLarge, 413};
inline constexpr ErrorKind kRequestTimeout{errors::kRequestTimeout, 408};
inline constexpr ErrorKind kMethodNotAllowed{errors::kMethodNotAllowed, 405};
inline constexpr ErrorKind kProtocolMismatch{errors::kProtocolMismatch, 426};

// ---- Who may ask ----
inline constexpr ErrorKind kOriginDenied{errors::kOriginDenied, 403};
inline constexpr ErrorKind kPreflightDenied{errors::kPreflightDenied, 403};
inline constexpr ErrorKind kUnauthorized{errors::kUnauthorized, 401};
inline constexpr ErrorKind kForbidden{errors::kForbidden, 403};
inline constexpr ErrorKind kRateLimited{errors::kRateLimited, 429};

// ---- What is asked for, and the state the service is in ----
// An endpoint, archive resource, download, engine validation or engines folder that is not there.
inline constexpr ErrorKind kNotFound{errors::kNotFound, 404};
// A revision the client saw has changed since.
inline constexpr ErrorKind kConflict{errors::kConflict, 409};
// Short shared work is running: retry shortly.
inline constexpr ErrorKind kBusyRetryLater{errors::kBusy, 429};
// The one run of its kind is going on: a backup, a download, an engine validation or check.
inline constexpr ErrorKind kBusyOneAtATime{errors::kBusy, 409};
inline constexpr ErrorKind kShuttingDown{errors::kShuttingDown, 503};
inline constexpr ErrorKind kTicketUnavailable{errors::kInternalError, 500};
// A handler failed in a way it does not report itself (an exception escaped it).
inline constexpr ErrorKind kRequestFailed{errors::kInternalError, 500};
inline constexpr ErrorKind kUpdateUnavailable{errors::kUpdateUnavailable, 409};

// ---- The archive ----
inline constexpr ErrorKind kArchiveFailed{errors::kArchiveFailed, 500};
inline constexpr ErrorKind kBackupRefused{errors::kBackupFailed, 400};

// ---- Tablebases ----
inline constexpr ErrorKind kTablebasesDisabled{errors::kDisabled, 503};
inline constexpr ErrorKind kInvalidPosition{errors::kInvalidPosition, 400};
inline constexpr ErrorKind kUnsupportedPosition{errors::kUnsupportedPosition, 400};
// The blocking job of a probe did not end normally.
inline constexpr ErrorKind kProbeFailed{errors::kProbeFailed, 500};

// ---- Engines ----
// Registration without a configuration file to write the engine into.
inline constexpr ErrorKind kRegistrationUnavailable{errors::kUnavailable, 503};
inline constexpr ErrorKind kRegistrationStopping{errors::kStopping, 503};
inline constexpr ErrorKind kAlreadyRegistered{errors::kAlreadyRegistered, 409};
// config.json (or the randomness for a request id) could not be read to start a registration.
inline constexpr ErrorKind kConfigurationUnreadable{errors::kConfiguration, 500};
// A validated engine could not be written into config.json.
inline constexpr ErrorKind kConfigurationNotSaved{errors::kConfiguration, 409};
inline constexpr ErrorKind kRegistrationCancelled{errors::kCancelled, 409};
inline constexpr ErrorKind kNotValidated{errors::kNotValidated, 409};
inline constexpr ErrorKind kRemoveFailed{errors::kRemoveFailed, 409};
// Downloads need an engines folder, which only a persistent configuration has.
inline constexpr ErrorKind kNoPersistentConfiguration{errors::kConfiguration, 409};
inline constexpr ErrorKind kDownloadUnavailable{errors::kDownloadUnavailable, 409};

// ---- Errors raised by services, per family of routes ----
// Each family answers the codes it names with their own status and every other code with its
// default.
enum class ErrorFamily {
  // The archive, library, explorer and import routes: busy 429, conflict 409, not_found 404,
  // archive_failed 500, otherwise 400.
  archive,
  // Backups and their settings: busy 409, otherwise 400 (archive_failed included).
  backups,
  // busy 429, disabled 503, invalid_position and unsupported_position 400, otherwise 422
  // (missing_table, corrupt_table).
  tablebases,
  // The engines-folder browser and engine settings: not_found 404, forbidden 403, conflict 409,
  // otherwise 400 (unavailable, configuration, invalid_options, too_many_files).
  engine_registry,
};

[[nodiscard]] std::uint16_t error_status(ErrorFamily family, errors::Code code);

// The JSON error answer (see errors.hpp) of a situation, or of a service's error in a family.
[[nodiscard]] Response api_error_response(ErrorKind kind, std::string_view message);
[[nodiscard]] Response api_error_response(ErrorFamily family, const errors::CodedError& error);

}  // namespace pellucor::frame
