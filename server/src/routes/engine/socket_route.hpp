// GET /api/v1/socket: the WebSocket upgrade of the engine road. The handshake checks answer in
// our own words before the WebSocket layer sees the request, and they refuse everything that
// layer would refuse, so the client never gets its answer instead of ours; a connection slot
// is taken without waiting; the connection task then writes the 101 itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "frame/http.hpp"
#include "frame/router.hpp"
#include "routes/engine/socket_handles.hpp"

namespace pellucor::engine::routes {

inline constexpr std::string_view kNoUpgradeState =
    "WebSocket request couldn't be upgraded since no upgrade state was present";

// Whether `key` has the form RFC 6455 asks of "sec-websocket-key": 16 bytes in base64.
[[nodiscard]] bool valid_websocket_key(std::string_view key);

// GET /api/v1/socket on the handles of the router state.
[[nodiscard]] frame::Handler socket_handler(const frame::AppState& state);

// The handler of GET /api/v1/socket.
[[nodiscard]] boost::asio::awaitable<frame::Response> get_socket(const SocketHandles& handles,
                                                                 frame::RequestContext& context);

}  // namespace pellucor::engine::routes
