// The tablebase routes: GET /api/v1/tablebases (status) and GET /api/v1/tablebases/probe
// (one position), each running the blocking query on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "frame/router.hpp"

namespace pellucor::tablebases {

inline constexpr std::string_view kTablebasesPath = "/api/v1/tablebases";
inline constexpr std::string_view kTablebaseProbePath = "/api/v1/tablebases/probe";

[[nodiscard]] frame::RouteList tablebase_router();

// Runs the query for `fen` (status without one) on a blocking thread and maps its outcome to
// an HTTP answer.
[[nodiscard]] boost::asio::awaitable<frame::Response> tablebase_request(
    const frame::AppState& state, std::optional<std::string> fen);

}  // namespace pellucor::tablebases
