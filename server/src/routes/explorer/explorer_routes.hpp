// The explorer's routes under /api/v1/archive/: the position query, the indexing status and the
// rebuild. The archive router merges them; each runs its one explorer operation as an archive job.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "explorer/query.hpp"
#include "frame/router.hpp"
#include "routes/archive/request_bodies.hpp"
#include "runtime/archive_jobs.hpp"

namespace pellucor::explorer::routes {

inline constexpr std::string_view kExplorerPath = "/api/v1/archive/explorer";
inline constexpr std::string_view kExplorerStatusPath = "/api/v1/archive/explorer/status";
inline constexpr std::string_view kExplorerRebuildPath = "/api/v1/archive/explorer/rebuild";

// What the explorer's routes use: the archive as requests reach it, and the answer cache of
// the query route.
struct ExplorerHandles {
  runtime::ArchiveAccess archive;
  std::shared_ptr<ExplorerAnswerCache> cache;
};

// The three routes. Each call makes the answer cache that the query route of that list shares.
[[nodiscard]] frame::RouteList explorer_routes(const frame::AppState& state);

// The query string of a request target as an `ExplorerQuery`: form-decoded; an unknown or
// repeated key, or a number key whose value is not an unsigned 32-bit decimal, refuses it.
[[nodiscard]] std::expected<ExplorerQuery, archive::routes::Refusal> read_explorer_query(
    std::string_view target);

}  // namespace pellucor::explorer::routes
