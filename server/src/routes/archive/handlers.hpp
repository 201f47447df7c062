// The handlers of the archive routes, one per method and path of the archive router.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/app_state.hpp"
#include "frame/http.hpp"

namespace pellucor::archive_http {

using HandlerResult = boost::asio::awaitable<frame::Response>;

// Games (game_routes.cpp).
HandlerResult get_archive_games(const frame::AppState& state, frame::RequestContext& context);
HandlerResult get_archive_game(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_archive_import(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_archive_export(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_update_game(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_delete_game(const frame::AppState& state, frame::RequestContext& context);

// Analysis runs (run_routes.cpp).
HandlerResult get_game_analysis_runs(const frame::AppState& state, frame::RequestContext& context);
HandlerResult get_game_analysis_run(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_game_analysis_run(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_delete_analysis_runs(const frame::AppState& state,
                                        frame::RequestContext& context);

// Collections, backup, restore and statistics (collection_routes.cpp).
HandlerResult get_archive_collections(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_archive_collections(const frame::AppState& state,
                                       frame::RequestContext& context);
HandlerResult post_archive_collection(const frame::AppState& state, frame::RequestContext& context);
HandlerResult get_archive_backup(const frame::AppState& state, frame::RequestContext& context);
HandlerResult post_archive_restore(const frame::AppState& state, frame::RequestContext& context);
HandlerResult get_archive_stats(const frame::AppState& state, frame::RequestContext& context);

}  // namespace pellucor::archive_http
