// The explorer routes (see explorer_routes.hpp).
#include "routes/explorer/explorer_routes.hpp"

#include <charconv>
#include <initializer_list>
#include <memory>

#include "explorer/status.hpp"
#include "routes/archive/responses.hpp"
#include "routes/archive/route_support.hpp"
#include "text/form_data.hpp"

namespace pellucor::explorer::routes {

namespace {

using boost::asio::awaitable;

// The four Elo bounds sit at slots 7 to 10 of `kExplorerQueryKeys`, so `slot - kNumberKeysFrom`
// indexes `bounds`: slot 9 gives `bounds[2]`, which is `black_elo_min`.
constexpr std::size_t kNumberKeysFrom = 7;  // white_elo_min ... black_elo_max
// The only number key outside the run of bounds; it fills `game_limit`.
constexpr std::size_t kGameLimitKey = 12;

// A malformed query string is refused before any archive job starts; otherwise the query runs as
// an archive job and its result becomes the answer.
awaitable<frame::Response> get_archive_explorer(const ExplorerHandles& handles,
                                                frame::RequestContext& context) {
  auto query = read_explorer_query(context.request.target());
  if (!query) co_return archive::routes::refusal_response(query.error());
  // The job owns the parsed query and its own `shared_ptr` to the cache, so the cache stays alive
  // for as long as the job runs, even if the request has ended.
  auto job = [query = std::move(*query), cache = handles.cache](archive::Connection& connection) {
    return query_explorer(connection, query, cache.get());
  };
  auto result = co_await runtime::run_archive_job(handles.archive, std::move(job));
  co_return archive::routes::archive_value_response(result);
}

// Takes no input; its one operation runs as an archive job.
awaitable<frame::Response> get_explorer_status(const ExplorerHandles& handles,
                                               frame::RequestContext&) {
  auto job = [](archive::Connection& connection) { return explorer_status(connection); };
  auto result = co_await runtime::run_archive_job(handles.archive, std::move(job));
  co_return archive::routes::archive_value_response(result);
}

// Takes no body; the rebuild runs as one archive job, and its result is the answer.
awaitable<frame::Response> post_explorer_rebuild(const ExplorerHandles& handles,
                                                 frame::RequestContext&) {
  auto job = [](archive::Connection& connection) { return rebuild_explorer_index(connection); };
  auto result = co_await runtime::run_archive_job(handles.archive, std::move(job));
  co_return archive::routes::archive_value_response(result);
}

}  // namespace

std::expected<ExplorerQuery, archive::routes::Refusal> read_explorer_query(
    std::string_view target) {
  ExplorerQuery query;

  // Same order as `kExplorerQueryKeys`, with 14 slots; a null entry marks a number key, which is
  // parsed instead of stored as text.
  std::array<std::string*, kExplorerQueryKeys.size()> texts{
      &query.fen,       &query.variant,    &query.collection, &query.player, &query.color,
      &query.date_from, &query.date_to,    nullptr,           nullptr,       nullptr,
      nullptr,          &query.game_after, nullptr,           &query.uci};
  std::array<std::optional<std::uint32_t>*, 4> bounds{&query.white_elo_min, &query.white_elo_max,
                                                      &query.black_elo_min, &query.black_elo_max};
  // One flag per key, so that a second occurrence is refused even when it repeats the same value.
  std::array<bool, kExplorerQueryKeys.size()> seen{};
  for (auto& [key, value] : text::read_query_fields(target)) {
    // The key count stands for "not found"; the scan below replaces it with the matching slot.
    std::size_t slot = kExplorerQueryKeys.size();
    for (std::size_t i = 0; i < kExplorerQueryKeys.size(); ++i) {
      if (kExplorerQueryKeys[i] == key) slot = i;
    }
    if (slot == kExplorerQueryKeys.size()) {
      return std::unexpected(
          archive::routes::query_refusal({archive::unknown_field_text(key, kExplorerQueryKeys)}));
    }
    if (seen[slot])
      return std::unexpected(archive::routes::query_refusal({archive::duplicate_field_text(key)}));
    seen[slot] = true;
    if (texts[slot] != nullptr) {
      *texts[slot] = std::move(value);
      continue;
    }
    // Reached only for number keys. A value that is not an unsigned 32-bit decimal refuses the
    // whole query.
    auto number = text::parse_form_unsigned<std::uint32_t>(value);
    if (!number)
      return std::unexpected(
          archive::routes::query_refusal({key, ": invalid digit found in string"}));
    if (slot == kGameLimitKey) {
      query.game_limit = *number;
    } else {
      *bounds[slot - kNumberKeysFrom] = *number;
    }
  }
  // Keys that are absent leave their fields at the `ExplorerQuery` defaults.
  return query;
}

// Each call makes a new answer cache, and the one `handles` object is shared by all three routes
// of the list.
frame::RouteList explorer_routes(const frame::AppState& state) {
  using frame::http::verb;
  auto handles = std::make_shared<const ExplorerHandles>(
      ExplorerHandles{frame::archive_access(state), std::make_shared<ExplorerAnswerCache>()});
  return {
      frame::Route{verb::get, std::string(kExplorerPath),
                   frame::bind_handles(handles, &get_archive_explorer)},
      frame::Route{verb::get, std::string(kExplorerStatusPath),
                   frame::bind_handles(handles, &get_explorer_status)},
      frame::Route{verb::post, std::string(kExplorerRebuildPath),
                   frame::bind_handles(handles, &post_explorer_rebuild)},
  };
}

}  // namespace pellucor::explorer::routes
