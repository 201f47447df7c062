// The archive router: every route under /api/v1/archive/ that serves games, analysis runs,
// collections, the JSON backup and restore, the statistics and (merged from the explorer) the
// opening explorer. The application router merges it; the request guard, the 16 MiB body limit
// and the request deadline stand in front of every route.
#pragma once

#include "frame/router.hpp"

namespace pellucor::archive_http {

[[nodiscard]] frame::RouteList archive_router();

}  // namespace pellucor::archive_http
