// The library route, GET /api/v1/archive/library: its query string read as a `LibraryQuery`,
// the listing run as an archive job, and the answer held to the 16 MiB export limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string_view>

#include "frame/http.hpp"
#include "frame/router.hpp"
#include "library/query.hpp"
#include "routes/archive/request_bodies.hpp"
#include "runtime/archive_jobs.hpp"

namespace pellucor::archive::routes {

// The query string of a request target: form-decoded; an unknown or repeated key, a `page` or
// `limit` that is not an unsigned 32-bit decimal, a `facets_revision` that is not an unsigned
// 64-bit decimal, or a `selection` other than "true"/"false" refuses it.
[[nodiscard]] std::expected<library::LibraryQuery, Refusal> read_library_query(
    std::string_view target);

// The handler of the library route on the archive of the service it serves. It keeps the memo of
// parsed cached answers for that archive, which every listing of it is handed.
[[nodiscard]] frame::Handler library_handler(std::shared_ptr<const runtime::ArchiveAccess> access);

}  // namespace pellucor::archive::routes
