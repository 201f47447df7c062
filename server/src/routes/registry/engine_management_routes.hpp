// The engine-management routes: read and save one engine's settings (with a trial start of the
// engine) and remove an engine, optionally with its downloaded files.
#pragma once

#include "frame/router.hpp"

namespace pellucor::registry {

[[nodiscard]] frame::RouteList engine_management_router();

}  // namespace pellucor::registry
