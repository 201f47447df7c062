// The routes the frame answers itself: health and readiness, capabilities, the engine list,
// import progress, the shutdown request, the update commands, and the fallback.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/app_state.hpp"
#include "frame/http.hpp"

namespace pellucor::frame {

using boost::asio::awaitable;

[[nodiscard]] awaitable<Response> get_healthz(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> get_readyz(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> get_capabilities(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> get_import_progress(const AppState& state,
                                                      RequestContext& context);
[[nodiscard]] awaitable<Response> get_engines(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> post_shutdown(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> get_updates(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> post_update_check(const AppState& state, RequestContext& context);
[[nodiscard]] awaitable<Response> post_update_install(const AppState& state,
                                                      RequestContext& context);
[[nodiscard]] awaitable<Response> unknown_endpoint(const AppState& state, RequestContext& context);

// True when the body is `{}` (whitespace allowed) sent as application/json.
[[nodiscard]] bool is_empty_json_object_command(const Request& request);

}  // namespace pellucor::frame
