// The one JSON error body of the HTTP API, `{"code":…,"message":…}`, and its builder. Status
// and code are chosen together (frame/api_errors.hpp); the builder never derives one from the
// other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/codes.hpp"
#include "errors/failure.hpp"
#include "frame/http.hpp"

namespace pellucor::frame {

// Messages that the frame itself raises.
inline constexpr std::string_view kMessageMalformedRequest = "Malformed request";
inline constexpr std::string_view kMessageNoBodyAccepted =
    "This endpoint does not accept a request body";
inline constexpr std::string_view kMessageUpdateCommandBody =
    "Update commands require an empty JSON object";
inline constexpr std::string_view kMessageCredentialRequired = "Owner credential required";
inline constexpr std::string_view kMessageOriginNotAllowed = "Origin is not allowed";
inline constexpr std::string_view kMessageUnsupportedPreflight = "Unsupported preflight";
inline constexpr std::string_view kMessageUnknownEndpoint = "Unknown endpoint";
inline constexpr std::string_view kMessageUnsupportedMethod = "Unsupported method";
inline constexpr std::string_view kMessageDeadlineExceeded = "Request deadline exceeded";
inline constexpr std::string_view kMessageRequestFailed = "The request failed on an internal error";
inline constexpr std::string_view kMessageBodyTooLarge =
    "Request body exceeds the limit or could not be read";
inline constexpr std::string_view kMessageProtocolMismatch = "Expected protocol version 1";
inline constexpr std::string_view kMessageBudgetExceeded =
    "Request budget exceeded; retry in one minute";
inline constexpr std::string_view kMessageTooManyTickets = "Too many pending connections";
inline constexpr std::string_view kMessageConnectionLimit = "Connection limit reached";
inline constexpr std::string_view kMessageStopping = errors::kServiceStopping;
// The engine routes' words for the same: an engine session or registration that the stopping
// service will not start.
inline constexpr std::string_view kMessageServerStopping = "Server is stopping";
// Answers of the HTTP server itself to requests it cannot read.
inline constexpr std::string_view kMessageTargetTooLong = "Request target is too long";
inline constexpr std::string_view kMessageHeaderTooLarge = "Request header is too large";
inline constexpr std::string_view kMessageUnsupportedTransferCoding =
    "Transfer coding is not supported";

// The compact body: {"code":"…","message":"…"}, strings escaped as JSON requires.
[[nodiscard]] std::string api_error_body(errors::Code code, std::string_view message);

// A response with `status`, "Content-Type: application/json" and the error body; cannot fail.
// Handlers answer through api_errors.hpp, which picks the status.
[[nodiscard]] Response api_error_response(std::uint16_t status, errors::Code code,
                                          std::string_view message);

}  // namespace pellucor::frame
