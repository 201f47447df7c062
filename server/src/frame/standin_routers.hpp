// Stand-in route lists of subsystems that are not built yet (backups, engine registry, engine
// downloads, archive HTTP API). Their paths fall to the fallback until each
// subsystem supplies its own list.
#pragma once

#include "frame/router.hpp"

namespace pellucor::backups {
[[nodiscard]] inline frame::RouteList backups_router() { return {}; }
}  // namespace pellucor::backups

namespace pellucor::registry {
[[nodiscard]] inline frame::RouteList engine_management_router() { return {}; }
}  // namespace pellucor::registry

namespace pellucor::downloads {
[[nodiscard]] inline frame::RouteList engine_downloads_router() { return {}; }
}  // namespace pellucor::downloads

namespace pellucor::archive_http {
[[nodiscard]] inline frame::RouteList archive_router() { return {}; }
}  // namespace pellucor::archive_http
