// The library route, GET /api/v1/archive/library: its query string read as a `LibraryQuery`,
// the listing run as an archive job, and the answer held to the 16 MiB export limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "routes/archive/request_bodies.hpp"
#include "frame/app_state.hpp"
#include "frame/http.hpp"
#include "library/query.hpp"

namespace pellucor::archive_http {

// The query string of a request target: form-decoded; an unknown or repeated key, a `page` or
// `limit` that is not an unsigned 32-bit decimal, a `facets_revision` that is not an unsigned
// 64-bit decimal, or a `selection` other than "true"/"false" refuses it.
[[nodiscard]] std::expected<library::LibraryQuery, Refusal> read_library_query(
    std::string_view target);

boost::asio::awaitable<frame::Response> get_archive_library(const frame::AppState& state,
                                                            frame::RequestContext& context);

}  // namespace pellucor::archive_http
