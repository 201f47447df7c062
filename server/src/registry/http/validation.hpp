// The trial run of an engine before it is registered: start it within the engine-process
// slots, race its UCI handshake against the shutdown signal, read its name, shut it down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "frame/app_state.hpp"
#include "host/config.hpp"

namespace pellucor::registry {

inline constexpr std::string_view kEngineProcessLimit =
    "Engine process limit reached. Close another engine and try again.";
inline constexpr std::string_view kServerStoppedDuringValidation =
    "Server stopped during validation";

// The engine's usable name, or the failure message. Never waits for a slot; an engine it started
// is always shut down before it returns.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> validate_engine(
    const frame::AppState& state, const host::EngineConfig& candidate);

}  // namespace pellucor::registry
