// The engine download routes: the catalog, the job list, starting a download and cancelling one.
#pragma once

#include "frame/router.hpp"

namespace pellucor::downloads {

[[nodiscard]] frame::RouteList engine_downloads_router();

}  // namespace pellucor::downloads
