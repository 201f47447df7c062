// The library route, GET /api/v1/archive/library: its query string read as a `LibraryQuery`,
// the listing run as an archive job, and the answer held to the 16 MiB export limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "frame/app_state.hpp"
#include "frame/http.hpp"
#include "frame/router.hpp"
#include "library/query.hpp"
#include "routes/archive/request_bodies.hpp"

namespace pellucor::archive_http {

// The query string of a request target: form-decoded; an unknown or repeated key, a `page` or
// `limit` that is not an unsigned 32-bit decimal, a `facets_revision` that is not an unsigned
// 64-bit decimal, or a `selection` other than "true"/"false" refuses it.
[[nodiscard]] std::expected<library::LibraryQuery, Refusal> read_library_query(
    std::string_view target);

// The handler of the library route. It keeps the memo of parsed cached answers for the archive
// of the service it serves, which every listing of that archive is handed.
[[nodiscard]] frame::Handler library_handler();

}  // namespace pellucor::archive_http
