// The two steps between the guard and the router: the request deadline (body reception,
// routing and handler against one timer) and the body limit (the whole body collected within a
// path-dependent size; bodies refused where the endpoint takes none).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "frame/http.hpp"
#include "frame/paths.hpp"
#include "host/config.hpp"

namespace pellucor::frame {

inline constexpr std::uint64_t kArchiveBodyLimit = 16 * 1024 * 1024;

// The body limit for a path: 16 MiB under /api/v1/archive/, else `max_request_bytes`.
[[nodiscard]] std::uint64_t body_limit_for(const host::Limits& limits, std::string_view path);
// Whether a path outside the archive accepts a body at all.
[[nodiscard]] bool path_takes_body(std::string_view path);

[[nodiscard]] boost::asio::awaitable<Response> limit_request_body(const host::Limits& limits,
                                                                  RequestContext& context,
                                                                  const Next& next);
[[nodiscard]] boost::asio::awaitable<Response> with_request_deadline(const host::Limits& limits,
                                                                     RequestContext& context,
                                                                     const Next& next);

}  // namespace pellucor::frame
