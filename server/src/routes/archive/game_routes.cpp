// The game routes: search, read, import (a preparation job without the lock, then a commit job),
// export as JSON or PGN, update and delete. Every handler extracts its whole request first, so a
// refused request never takes an archive permit.
#include <nlohmann/json.hpp>

#include "archive/analysis_runs.hpp"
#include "archive/game_update.hpp"
#include "archive/import.hpp"
#include "archive/search.hpp"
#include "archive/sqlite.hpp"
#include "archive_service/read_models.hpp"
#include "routes/archive/handlers.hpp"
#include "routes/archive/responses.hpp"
#include "routes/archive/route_support.hpp"

namespace pellucor::archive::routes {

namespace {

// These refusal texts go into invalid-request errors. kTransferFormat together with version 1
// marks a JSON export.
inline constexpr std::string_view kProvideDocumentsOrPgn = "Provide documents or PGN, exclusively";
inline constexpr std::string_view kSelectGames = "Select 1 to 1000 games";
inline constexpr std::string_view kUnsupportedExportFormat = "Unsupported export format";
inline constexpr std::string_view kTransferFormat = "pellucor-ostrabine-transfer";
// The upper bound of ids per export; an empty list is refused as well.
inline constexpr std::size_t kMaxExportGames = 1000;

// Every listed game read in one transaction, then the answer built by format and measured.
std::expected<std::string, ArchiveError> export_games(Connection& connection,
                                                      const std::vector<std::string>& ids,
                                                      const std::string& format) {
  // The count is checked before the transaction opens. Example: 1001 ids are refused with "Select
  // 1 to 1000 games" and nothing is read.
  if (ids.empty() || ids.size() > kMaxExportGames) {
    return std::unexpected(invalid_request(kSelectGames));
  }
  // All games are read between begin and commit, so the export comes from one transaction.
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  std::vector<archive::Document> documents;
  documents.reserve(ids.size());
  for (const std::string& id : ids) {
    auto game = archive::get_game(connection, id);
    if (!game) return std::unexpected(std::move(game.error()));
    // A single unknown id fails the whole export with not found; no partial list is returned.
    if (!*game) return std::unexpected(archive::not_found());
    archive::Document document = std::move((*game)->document);
    // Analysis runs are read only for the JSON format; the PGN answer carries only each game's PGN
    // text.
    if (format == "json") {
      auto runs = archive::list_analysis_runs(connection, id);
      if (!runs) return std::unexpected(std::move(runs.error()));
      document.analysis_runs = std::move(*runs);
    }
    documents.push_back(std::move(document));
  }
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  nlohmann::json answer = nlohmann::json::object();
  // The format is checked only after the reads, so an unsupported format still reads every listed
  // game before it is refused.
  if (format == "pgn") {
    std::string text;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      // Consecutive PGN texts are separated by "\n\n", with nothing after the last one.
      if (i > 0) text += "\n\n";
      text += documents[i].pgn;
    }
    answer["pgn"] = std::move(text);
  } else if (format == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const archive::Document& document : documents) {
      list.push_back(archive::document_value(document));
    }
    answer["documents"] = std::move(list);
    answer["format"] = kTransferFormat;
    answer["version"] = 1;
  } else {
    return std::unexpected(invalid_request(kUnsupportedExportFormat));
  }
  // Both formats end in export_json_bytes, which produces the answer text.
  return export_json_bytes(answer);
}

}  // namespace

HandlerResult get_archive_games(const runtime::ArchiveAccess& access,
                                frame::RequestContext& context) {
  // Search parameters come from the query string and are refused before any permit is taken.
  auto query = read_games_query(context.request.target());
  if (!query) co_return refusal_response(query.error());
  auto job = [query = std::move(*query)](Connection& connection) {
    return archive::search_games(connection, query);
  };
  co_return archive_value_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult get_archive_game(const runtime::ArchiveAccess& access,
                               frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  auto job =
      [id = std::move(*id)](Connection& connection) -> std::expected<archive::Game, ArchiveError> {
    auto game = archive::get_game(connection, id);
    if (!game) return std::unexpected(std::move(game.error()));
    // An absent game becomes not found rather than an empty success.
    if (!*game) return std::unexpected(archive::not_found());
    return std::move(**game);
  };
  co_return archive_game_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_archive_import(const runtime::ArchiveAccess& access,
                                  frame::RequestContext& context) {
  auto body = read_import(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());

  // The preparation: a permit and a raised count, but no lock; parsing, validation, fingerprints
  // and encoding run while other jobs use the connection.
  auto first = runtime::admit_archive_job(access);
  // If admission fails, the error is answered directly and no job runs.
  if (!first) co_return archive_error_response(first.error());
  // The lambda is mutable so that the captured documents can be moved into prepare_import.
  auto prepare =
      [documents = std::move(body->documents), pgn = std::move(body->pgn)](
          archive::ArchiveHandle&) mutable -> std::expected<archive::PreparedImport, ArchiveError> {
    // Exactly one of documents or pgn must be given. Both or neither is refused here inside the
    // preparation job, so this refusal comes after the first permit was taken.
    if (documents.has_value() == pgn.has_value()) {
      return std::unexpected(invalid_request(kProvideDocumentsOrPgn));
    }
    if (documents) {
      return archive::prepare_import(std::move(*documents), archive_service::archive_read_models());
    }
    return archive::prepare_pgn_games(*pgn, archive_service::archive_read_models());
  };
  // kPreparationFailed labels a failure of the preparation job itself, apart from the errors the
  // preparation returns.
  auto prepared = co_await runtime::run_admitted_job(*access.pool, std::move(*first),
                                                     std::move(prepare), kPreparationFailed);
  if (!prepared) co_return archive_error_response(prepared.error());

  // The first permit is back; the commit takes its own, and a busy archive now drops the
  // prepared games unstored.
  auto second = runtime::admit_archive_job(access);
  if (!second) co_return archive_error_response(second.error());
  // The commit job owns the prepared import and the target collection. run_locked_archive_work
  // holds the connection only around commit_import.
  auto commit = [prepared = std::move(*prepared),
                 collection = std::move(body->collection)](archive::ArchiveHandle& handle) {
    auto locked = [&](Connection& connection) {
      return archive::commit_import(connection, prepared, collection,
                                    archive_service::archive_read_models());
    };
    return runtime::run_locked_archive_work(*handle.connection, locked);
  };
  // The commit's result is answered like the other value routes; archive::kArchiveWorkerFailed
  // labels a failure of the job itself.
  co_return archive_value_response(co_await runtime::run_admitted_job(
      *access.pool, std::move(*second), std::move(commit), archive::kArchiveWorkerFailed));
}

HandlerResult post_archive_export(const runtime::ArchiveAccess& access,
                                  frame::RequestContext& context) {
  auto body = read_export(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  auto job = [body = std::move(*body)](Connection& connection) {
    // The checks on ids and format run inside export_games, after the archive job has started.
    return export_games(connection, body.ids, body.format);
  };
  co_return archive_text_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_update_game(const runtime::ArchiveAccess& access,
                               frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  auto body = read_update(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  // The lambda is mutable so the document can be moved into update_game, together with the
  // revision from the body and the id from the path.
  auto job = [id = std::move(*id), body = std::move(*body)](Connection& connection) mutable {
    return archive::update_game(connection, id, body.revision, std::move(body.document),
                                archive_service::archive_read_models());
  };
  co_return archive_game_response(co_await runtime::run_archive_job(access, std::move(job)));
}

HandlerResult post_delete_game(const runtime::ArchiveAccess& access,
                               frame::RequestContext& context) {
  auto id = path_text(context, "id");
  if (!id) co_return refusal_response(id.error());
  auto body = read_revision(content_type(context.request), context.request.body());
  if (!body) co_return refusal_response(body.error());
  auto job = [id = std::move(*id), body = std::move(*body)](Connection& connection) {
    // The body's revision and its analysis_runs go to delete_game together with the id from the
    // path.
    return archive::delete_game(connection, id, body.revision, body.analysis_runs);
  };
  co_return archive_value_response(co_await runtime::run_archive_job(access, std::move(job)));
}

}  // namespace pellucor::archive::routes
