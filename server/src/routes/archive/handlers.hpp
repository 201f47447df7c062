// The handlers of the archive routes, one per method and path of the archive router. Each sees
// only the archive as requests reach it (the handles this module uses).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/http.hpp"
#include "runtime/archive_jobs.hpp"

namespace pellucor::archive::routes {

using HandlerResult = boost::asio::awaitable<frame::Response>;

// Games (game_routes.cpp).
HandlerResult get_archive_games(const runtime::ArchiveAccess& access,
                                frame::RequestContext& context);
// The returned coroutine keeps `access` and `context` as references, not copies, so both must stay
// alive until the awaitable has been awaited to its end; the same holds for every handler declared
// here.
HandlerResult get_archive_game(const runtime::ArchiveAccess& access,
                               frame::RequestContext& context);
HandlerResult post_archive_import(const runtime::ArchiveAccess& access,
                                  frame::RequestContext& context);
HandlerResult post_archive_export(const runtime::ArchiveAccess& access,
                                  frame::RequestContext& context);
// Nothing runs when this is called: a boost::asio awaitable starts suspended, so the body begins
// only once the returned awaitable is co_awaited.
HandlerResult post_update_game(const runtime::ArchiveAccess& access,
                               frame::RequestContext& context);
HandlerResult post_delete_game(const runtime::ArchiveAccess& access,
                               frame::RequestContext& context);

// Analysis runs (run_routes.cpp).
HandlerResult get_game_analysis_runs(const runtime::ArchiveAccess& access,
                                     frame::RequestContext& context);
HandlerResult get_game_analysis_run(const runtime::ArchiveAccess& access,
                                    frame::RequestContext& context);
// `context` is taken by non-const reference, so the handler may change the request context it is
// given, and a caller should not expect it to be unchanged after the await.
HandlerResult post_game_analysis_run(const runtime::ArchiveAccess& access,
                                     frame::RequestContext& context);
HandlerResult post_delete_analysis_runs(const runtime::ArchiveAccess& access,
                                        frame::RequestContext& context);

// Collections, backup, restore and statistics (collection_routes.cpp).
HandlerResult get_archive_collections(const runtime::ArchiveAccess& access,
                                      frame::RequestContext& context);
HandlerResult post_archive_collections(const runtime::ArchiveAccess& access,
                                       frame::RequestContext& context);
HandlerResult post_archive_collection(const runtime::ArchiveAccess& access,
                                      frame::RequestContext& context);
// Each handler shares one signature with the archive access first, so any of them can be bound
// into the same kind of route entry; nothing in a declaration tells a read from a write.
HandlerResult get_archive_backup(const runtime::ArchiveAccess& access,
                                 frame::RequestContext& context);
HandlerResult post_archive_restore(const runtime::ArchiveAccess& access,
                                   frame::RequestContext& context);
HandlerResult get_archive_stats(const runtime::ArchiveAccess& access,
                                frame::RequestContext& context);

}  // namespace pellucor::archive::routes
