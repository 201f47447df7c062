// The archive route table, added in this order. On /api/v1/archive/games/{id}/analysis-runs/
// the literal `delete` route is added before the `{run}` routes, so a POST there is always the
// batch delete and a GET finds a path without a GET route (405).
#include "routes/archive/archive_router.hpp"

#include "frame/paths.hpp"
#include "routes/archive/handlers.hpp"
#include "routes/archive/library_routes.hpp"

namespace pellucor::archive::routes {

frame::RouteList archive_router(const frame::AppState& state) {
  using frame::http::verb;
  auto access = std::make_shared<const runtime::ArchiveAccess>(frame::archive_access(state));
  frame::RouteList routes;
  auto add = [&routes, &access](verb method, std::string_view pattern,
                                frame::ModuleHandler<runtime::ArchiveAccess> handler) {
    routes.push_back(
        frame::Route{method, std::string(pattern), frame::bind_handles(access, handler)});
  };
  add(verb::get, "/api/v1/archive/games", get_archive_games);
  routes.push_back(
      frame::Route{verb::get, std::string(library::kLibraryPath), library_handler(access)});
  add(verb::get, "/api/v1/archive/stats", get_archive_stats);
  add(verb::get, "/api/v1/archive/games/{id}", get_archive_game);
  add(verb::get, "/api/v1/archive/games/{id}/analysis-runs", get_game_analysis_runs);
  add(verb::post, "/api/v1/archive/games/{id}/analysis-runs/delete", post_delete_analysis_runs);
  add(verb::get, "/api/v1/archive/games/{id}/analysis-runs/{run}", get_game_analysis_run);
  add(verb::post, "/api/v1/archive/games/{id}/analysis-runs/{run}", post_game_analysis_run);
  add(verb::post, "/api/v1/archive/games/{id}/update", post_update_game);
  add(verb::post, "/api/v1/archive/games/{id}/delete", post_delete_game);
  add(verb::post, "/api/v1/archive/import", post_archive_import);
  add(verb::post, frame::kArchiveExportPath, post_archive_export);
  add(verb::get, "/api/v1/archive/collections", get_archive_collections);
  add(verb::post, "/api/v1/archive/collections", post_archive_collections);
  add(verb::post, "/api/v1/archive/collections/{id}", post_archive_collection);
  add(verb::get, frame::kArchiveBackupPath, get_archive_backup);
  add(verb::post, "/api/v1/archive/restore", post_archive_restore);
  return routes;
}

}  // namespace pellucor::archive::routes
