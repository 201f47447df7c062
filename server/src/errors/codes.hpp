// Error values with a fixed code and a fixed message, shared by the modules that answer with the
// API's error codes: the PGN library refuses a game with one, and the archive's `ArchiveError`
// is this type under the name its callers know. The HTTP status is chosen where the error is
// answered, not here.
#pragma once

#include <string>
#include <string_view>

namespace pellucor::errors {

inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kArchiveFailed = "archive_failed";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kArchiveDisabled = "archive_disabled";

struct CodedError {
  std::string code;
  std::string message;

  friend bool operator==(const CodedError&, const CodedError&) = default;
};

}  // namespace pellucor::errors
