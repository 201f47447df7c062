// The collection routes (list, and the edit shared by the two POST routes), the whole-archive
// JSON backup and restore, and the archive statistics.
#include <nlohmann/json.hpp>

#include "archive/collections.hpp"
#include "archive/json_backup.hpp"
#include "archive/statistics.hpp"
#include "archive_service/read_models.hpp"
#include "routes/archive/handlers.hpp"
#include "routes/archive/responses.hpp"
#include "routes/archive/route_support.hpp"

namespace pellucor::archive::routes {

namespace {

// The collection-edit instance of the runner, shared by both edit routes; the id comes only from
// the path.
boost::asio::awaitable<frame::Response> run_collection_edit(const runtime::ArchiveAccess& access,
                                                            CollectionEdit edit,
                                                            std::optional<std::string> id) {
  // The job owns the edit and the id. `target` views the job's own copy of the id, so it stays
  // valid for the whole call to edit_collection; with no id, the target stays empty.
  auto job = [edit = std::move(edit), id = std::move(id)](Connection& connection) {
    std::optional<std::string_view> target;
    if (id) target = *id;
    return archive::edit_collection(connection, target, edit.revision, edit.action, edit.name,
                                    edit.games, archive_service::archive_read_models());
  };
  // The job runs through run_archive_job on the connection, and archive_value_response turns its
  // value or error into the answer.
  co_return archive_value_response(co_await runtime::run_archive_job(access, std::move(job)));
}

}  // namespace

HandlerResult get_archive_collections(const runtime::ArchiveAccess& access,
                                      frame::RequestContext&) {
  // This route reads nothing from the request, so nothing can be refused before the job runs.
  auto job = [](Connection& connection) { return archive::list_collections(connection); };
  co_return archive_collections_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_archive_collections(const runtime::ArchiveAccess& access,
                                       frame::RequestContext& context) {
  // The body is read and checked before any archive job starts, so a refused body never takes an
  // archive permit.
  auto body = read_collection_edit(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  // The collections route passes no id. The single-collection route below passes the id from its
  // path, and both routes end in the same edit.
  std::optional<std::string> no_id;
  co_return co_await run_collection_edit(access, std::move(*body), std::move(no_id));
}

HandlerResult post_archive_collection(const runtime::ArchiveAccess& access,
                                      frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  auto body = read_collection_edit(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  co_return co_await run_collection_edit(access, std::move(*body), std::move(*id));
}

HandlerResult get_archive_backup(const runtime::ArchiveAccess& access, frame::RequestContext&) {
  // The lock is kept until the backup has been written and measured.
  auto job = [](Connection& connection) -> std::expected<std::string, ArchiveError> {
    // An export failure passes through with its error unchanged, and no text is built.
    auto backup = archive::export_backup(connection);
    if (!backup) return std::unexpected(std::move(backup.error()));
    return measured_export(archive::backup_text(*backup));
  };
  co_return archive_text_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_archive_restore(const runtime::ArchiveAccess& access,
                                   frame::RequestContext& context) {
  // The backup body is decoded here and moved into the job, so a refused backup answers without
  // touching the archive.
  auto body = read_backup_body(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  auto job = [backup = std::move(*body)](Connection& connection) {
    return archive::restore_backup(connection, backup, archive_service::archive_read_models());
  };
  co_return archive_value_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult get_archive_stats(const runtime::ArchiveAccess& access, frame::RequestContext&) {
  // Statistics take no input and are answered the same way as the collection edit.
  auto job = [](Connection& connection) { return archive::archive_stats(connection); };
  co_return archive_value_response(co_await runtime::run_archive_job(access, std::move(job)));
}

}  // namespace pellucor::archive::routes
