// The engine session of one authenticated WebSocket: it owns at most one engine process, turns
// client messages into engine actions one at a time, forwards what the engine reports, enforces
// the idle time-out and the search and cancel deadlines, reports every failure as an `error`
// message, keeps the service's engine-activity count current, and stops its engine at the end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "frame/errors.hpp"
#include "routes/engine/socket_handles.hpp"

namespace pellucor::engine::routes {

class ClientSocket;  // connection.hpp

inline constexpr std::chrono::milliseconds kSessionTick{50};
inline constexpr std::size_t kMaxRequestIdLength = 128;

inline constexpr std::string_view kInvalidRequest = "Invalid request";
inline constexpr std::string_view kInvalidOptionRequestId = "Invalid option request ID";
inline constexpr std::string_view kOpenEngineFirst = "Open an engine first";
inline constexpr std::string_view kUnknownEngineSession = "Unknown engine session";
inline constexpr std::string_view kCloseEngineFirst =
    "Close the current engine before opening another";
inline constexpr std::string_view kUnknownEngineId = "Unknown engine ID";
inline constexpr std::string_view kProcessLimitReached = "Server engine process limit reached";
inline constexpr std::string_view kStopSearchFirst =
    "Stop the current search before running an engine action";
inline constexpr std::string_view kCancelMismatch = "Cancel does not match the active search";
inline constexpr std::string_view kServerStopping = frame::kMessageServerStopping;
inline constexpr std::string_view kEngineOutputFailed = "Engine process exited or output failed";
inline constexpr std::string_view kDeadlineExceeded =
    "Engine search or cancellation deadline exceeded";

// 1 to 128 bytes of ASCII letters, digits, '-', '.', '_' and ':'.
[[nodiscard]] bool is_valid_request_id(std::string_view id);

// Runs the session until it ends; then the engine is stopped, a Close frame was attempted and
// the session no longer counts as busy.
boost::asio::awaitable<void> run_engine_session(ClientSocket& socket, const SocketHandles& handles);

}  // namespace pellucor::engine::routes
