// The analysis-run routes of one game: list the summaries (within the export size), read one run,
// save one run under its revision, delete a batch of runs.
#include <nlohmann/json.hpp>

#include "archive/analysis_runs.hpp"
#include "routes/archive/handlers.hpp"
#include "routes/archive/responses.hpp"
#include "routes/archive/route_support.hpp"

namespace pellucor::archive::routes {

using archive::Connection;

HandlerResult get_game_analysis_runs(const runtime::ArchiveAccess& access,
                                     frame::RequestContext& context) {
  // Every handler decodes its path parameters before it builds a job, so a bad segment is refused
  // without touching the archive.
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  // The job captures its own moved copy of the id, so it depends on nothing in this coroutine
  // frame while run_archive_job runs it.
  auto job = [id = std::move(*id)](Connection& connection) {
    return archive::list_analysis_run_summaries(connection, id);
  };
  auto result = co_await runtime::run_archive_job(access, std::move(job));
  // A job error is answered here; only a successful listing goes on to be measured.
  if (!result) co_return archive_error_response(result.error());
  // Measured outside the lock, after the job gave its permit back.
  co_return archive_text_response(export_json_bytes(*result));
}

HandlerResult get_game_analysis_run(const runtime::ArchiveAccess& access,
                                    frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  // The id is decoded before the run, so when both are bad only the id's refusal is reported.
  auto run = path_text(context, "run");
  if (!run) co_return refusal_response(run.error());
  auto job = [id = std::move(*id), run = std::move(*run)](Connection& connection) {
    return archive::get_analysis_run(connection, id, run);
  };
  co_return archive_run_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_game_analysis_run(const runtime::ArchiveAccess& access,
                                     frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  auto run = path_text(context, "run");
  if (!run) co_return refusal_response(run.error());
  // The body is read and checked against the request's media type before any archive work, so a
  // malformed save never reaches the connection.
  auto body = read_save(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  auto job = [id = std::move(*id), run = std::move(*run),
              body = std::move(*body)](Connection& connection) {
    // The expected revision goes to save_analysis_run together with the metadata and payload; the
    // response is the Run that the save returns.
    return archive::save_analysis_run(connection, id, run, body.expected_revision, body.metadata,
                                      body.payload);
  };
  co_return archive_run_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_delete_analysis_runs(const runtime::ArchiveAccess& access,
                                        frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  // The delete body carries the batch of run names that delete_analysis_runs receives as
  // body.runs.
  auto body = read_delete(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  auto job = [id = std::move(*id), body = std::move(*body)](Connection& connection) {
    return archive::delete_analysis_runs(connection, id, body.runs);
  };
  // Unlike the listing, this JSON result is not measured against the export limit before it is
  // answered.
  co_return archive_value_response(co_await runtime::run_archive_job(access, std::move(job)));
}

}  // namespace pellucor::archive::routes
