// The engine registration routes (propose, poll, save, cancel) and the engines-folder browser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "frame/router.hpp"
#include "routes/registry/engine_management_routes.hpp"

namespace pellucor::registry::routes {

[[nodiscard]] frame::RouteList registration_router(const frame::AppState& state);

// The background trial run of one accepted proposal; records its outcome in the tables.
boost::asio::awaitable<void> engine_validation_task(RegistryHandles handles,
                                                    host::EngineConfig candidate,
                                                    std::string request_id, std::string snapshot,
                                                    async::SemaphorePermit permit);

}  // namespace pellucor::registry::routes
