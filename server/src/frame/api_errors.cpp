// The statuses of the service errors of each family of routes (see api_errors.hpp).
#include "frame/api_errors.hpp"

#include <span>

#include "frame/errors.hpp"

namespace pellucor::frame {

namespace {

// Pairs a family's named kinds with its default status. The span views one of the static constexpr
// arrays below, so it stays valid after statuses_of returns.
struct FamilyStatuses {
  std::span<const ErrorKind> named;
  std::uint16_t otherwise;
};

// Each array lists whole ErrorKinds, so a named code answers with that kind's status: archive busy
// gets kBusyRetryLater's 429, while backups' busy gets kBusyOneAtATime's 409.
constexpr ErrorKind kArchiveNamed[] = {kBusyRetryLater, kConflict, kNotFound, kArchiveFailed};
constexpr ErrorKind kBackupsNamed[] = {kBusyOneAtATime};
constexpr ErrorKind kTablebasesNamed[] = {kBusyRetryLater, kTablebasesDisabled, kInvalidPosition,
                                          kUnsupportedPosition};
constexpr ErrorKind kEngineRegistryNamed[] = {kNotFound, kForbidden, kConflict};

FamilyStatuses statuses_of(ErrorFamily family) {
  switch (family) {
    case ErrorFamily::archive:
      return {kArchiveNamed, 400};
    case ErrorFamily::backups:
      return {kBackupsNamed, 400};
    case ErrorFamily::tablebases:
      return {kTablebasesNamed, 422};
    case ErrorFamily::engine_registry:
      return {kEngineRegistryNamed, 400};
  }
  // Reached only for a value outside the listed enumerators: no named codes and 500.
  return {{}, 500};
}

}  // namespace

std::uint16_t error_status(ErrorFamily family, errors::Code code) {
  const FamilyStatuses statuses = statuses_of(family);
  // The first kind with the code wins. For example, tablebases with the disabled code gives 503,
  // and any code it does not name gives 422.
  for (const ErrorKind& kind : statuses.named) {
    if (kind.code == code) return kind.status;
  }
  return statuses.otherwise;
}

Response api_error_response(ErrorKind kind, std::string_view message) {
  return api_error_response(kind.status, kind.code, message);
}

Response api_error_response(ErrorFamily family, const errors::CodedError& error) {
  return api_error_response(error_status(family, error.code), error.code, error.message);
}

}  // namespace pellucor::frame
