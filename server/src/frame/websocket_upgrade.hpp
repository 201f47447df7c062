// GET /api/v1/socket: the WebSocket upgrade of the engine road. The handshake checks answer in
// our own words before the WebSocket layer sees the request; a connection slot is taken
// without waiting; the 101 answer hands the connection to the engine connection task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "frame/app_state.hpp"
#include "frame/http.hpp"

namespace pellucor::frame {

inline constexpr std::string_view kNoUpgradeState =
    "WebSocket request couldn't be upgraded since no upgrade state was present";

// The "sec-websocket-accept" value for a client's key (SHA-1 of key and the RFC's GUID, base64).
[[nodiscard]] std::string websocket_accept_value(std::string_view key);

// The handler of GET /api/v1/socket.
[[nodiscard]] boost::asio::awaitable<Response> get_socket(const AppState& state,
                                                          RequestContext& context);

}  // namespace pellucor::frame
