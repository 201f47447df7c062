// The engine registration routes (propose, poll, save, cancel) and the engines-folder browser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "frame/router.hpp"

namespace pellucor::registry {

[[nodiscard]] frame::RouteList registration_router();

// The background trial run of one accepted proposal; records its outcome in the tables.
boost::asio::awaitable<void> engine_validation_task(frame::AppState state,
                                                    host::EngineConfig candidate,
                                                    std::string request_id, std::string snapshot,
                                                    async::SemaphorePermit permit);

}  // namespace pellucor::registry
