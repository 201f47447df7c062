// Route handlers of the tablebases: the query on a blocking thread and its answer.
#include "routes/tablebases/tablebase_routes.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "async/worker_pool.hpp"
#include "frame/api_errors.hpp"
#include "frame/errors.hpp"
#include "tablebases/tablebase_state.hpp"
#include "text/utf8.hpp"

namespace pellucor::tablebases::routes {

namespace {

using boost::asio::awaitable;
using frame::Response;

constexpr std::string_view kMessageWorkerFailed = "Tablebase worker failed";
constexpr std::string_view kFenKey = "fen";

// The `fen` of the query string decoded as form data; nullopt when the query cannot be read
// (no fen, fen given twice, bad escapes, or text that is not UTF-8).
std::optional<std::string> read_probe_query(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  std::optional<std::string> fen;
  for (const auto& param : url->params()) {
    if (!text::is_structurally_utf8(param.key)) return std::nullopt;
    if (param.key != kFenKey) continue;
    if (fen) return std::nullopt;
    if (!text::is_structurally_utf8(param.value)) return std::nullopt;
    fen = param.has_value ? param.value : std::string();
  }
  return fen;
}

awaitable<Response> get_tablebases(const TablebaseHandles& handles, frame::RequestContext&) {
  co_return co_await tablebase_request(handles, std::nullopt);
}

awaitable<Response> get_tablebase_probe(const TablebaseHandles& handles,
                                        frame::RequestContext& context) {
  auto fen = read_probe_query(context.request.target());
  if (!fen) {
    co_return frame::api_error_response(frame::kMalformedRequest, frame::kMessageMalformedRequest);
  }
  co_return co_await tablebase_request(handles, std::move(fen));
}

}  // namespace

awaitable<Response> tablebase_request(const TablebaseHandles& handles,
                                      std::optional<std::string> fen) {
  using Outcome = std::expected<nlohmann::json, TablebaseError>;
  std::optional<Outcome> outcome;
  try {
    // The job runs to its end even when the client has gone; it returns the permit then.
    auto job = [tablebases = handles.tablebases, fen = std::move(fen)] {
      return query_tablebases(tablebases, fen);
    };
    outcome = co_await async::run_blocking(handles.pool->get_executor(), std::move(job));
  } catch (const std::exception&) {
    outcome.reset();
  }
  if (!outcome) {
    co_return frame::api_error_response(frame::kProbeFailed, kMessageWorkerFailed);
  }
  if (!*outcome) {
    co_return frame::api_error_response(frame::ErrorFamily::tablebases, outcome->error());
  }
  co_return frame::json_response(200, (*outcome)->dump());
}

frame::RouteList tablebase_router(const frame::AppState& state) {
  auto handles = std::make_shared<const TablebaseHandles>(tablebase_handles(state));
  return {
      frame::Route{frame::http::verb::get, std::string(kTablebasesPath),
                   frame::bind_handles(handles, &get_tablebases)},
      frame::Route{frame::http::verb::get, std::string(kTablebaseProbePath),
                   frame::bind_handles(handles, &get_tablebase_probe)},
  };
}

TablebaseHandles tablebase_handles(const frame::AppState& state) {
  return {.tablebases = state.handles.tablebases, .pool = state.blocking_pool};
}

}  // namespace pellucor::tablebases::routes
