// The tablebase routes: GET /api/v1/tablebases (status) and GET /api/v1/tablebases/probe
// (one position), each running the blocking query on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "frame/router.hpp"
#include "tablebases/tablebase_state.hpp"

namespace pellucor::async {
class WorkerPool;
}

namespace pellucor::tablebases::routes {

inline constexpr std::string_view kTablebasesPath = "/api/v1/tablebases";
inline constexpr std::string_view kTablebaseProbePath = "/api/v1/tablebases/probe";

// What the tablebase routes use: the tables with their permit, and the blocking pool.
struct TablebaseHandles {
  TablebaseState tablebases;
  std::shared_ptr<async::WorkerPool> pool;
};

[[nodiscard]] frame::RouteList tablebase_router(const frame::AppState& state);
[[nodiscard]] TablebaseHandles tablebase_handles(const frame::AppState& state);

// Runs the query for `fen` (status without one) on a blocking thread and maps its outcome to
// an HTTP answer.
[[nodiscard]] boost::asio::awaitable<frame::Response> tablebase_request(
    const TablebaseHandles& handles, std::optional<std::string> fen);

}  // namespace pellucor::tablebases::routes
