// The archive router: every route under /api/v1/archive/ that serves games, analysis runs,
// collections, the JSON backup and restore and the statistics. The application router merges it,
// then the opening explorer's routes (which sit under the same prefix); the request guard, the
// 16 MiB body limit and the request deadline stand in front of every route. The routes reach the
// archive only (`frame::archive_access` of the router state).
#pragma once

#include "frame/router.hpp"

namespace pellucor::archive::routes {

[[nodiscard]] frame::RouteList archive_router(const frame::AppState& state);

}  // namespace pellucor::archive::routes
