// Stored analysis runs (see analysis_runs.hpp).
#include "archive/analysis_runs.hpp"

#include <limits>
#include <set>

#include "archive/binary_record.hpp"
#include "archive/fingerprint.hpp"
#include "archive/game_rows.hpp"
#include "archive/search.hpp"
#include "archive/time_ids.hpp"
#include "errors/failure.hpp"
#include "json/json.hpp"
#include "pgn/reader.hpp"

namespace pellucor::archive {

namespace {

// Reads the stored texts of a run so that a re-import can be compared byte for byte.
constexpr std::string_view kSelectRunTexts =
    "SELECT metadata,payload FROM analysis_runs WHERE game_id=?1 AND id=?2";
// The six parameters are bound as game id, run id, revision, created_at, metadata and payload.
constexpr std::string_view kInsertRun = "INSERT INTO analysis_runs VALUES(?1,?2,?3,?4,?5,?6)";
// Newest first, with the id breaking ties so that runs created in the same millisecond keep a
// stable order.
constexpr std::string_view kListRuns =
    "SELECT id,revision,created_at,metadata,payload FROM analysis_runs WHERE game_id=?1 ORDER BY "
    "created_at DESC,id";
constexpr std::string_view kGetRun =
    "SELECT id,revision,created_at,metadata,payload FROM analysis_runs WHERE game_id=?1 AND id=?2";
constexpr std::string_view kGameExists = "SELECT EXISTS(SELECT 1 FROM games WHERE id=?1)";
// Like kListRuns but without the payload, which can be large.
constexpr std::string_view kListRunSummaries =
    "SELECT id,revision,created_at,metadata FROM analysis_runs WHERE game_id=?1 ORDER BY "
    "created_at DESC,id";
constexpr std::string_view kRunRevision =
    "SELECT revision FROM analysis_runs WHERE game_id=?1 AND id=?2";
// created_at is not in the SET list, so an existing run keeps the time of its first save.
constexpr std::string_view kUpsertRun =
    "INSERT INTO analysis_runs VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(game_id,id) DO UPDATE SET "
    "revision=excluded.revision,metadata=excluded.metadata,payload=excluded.payload";
constexpr std::string_view kDeleteRun = "DELETE FROM analysis_runs WHERE game_id=?1 AND id=?2";
// Bumps the game's revision by one, so clients holding the old revision see that the game changed.
constexpr std::string_view kUpdateClearedGame =
    "UPDATE games SET document=?1,fingerprint=?2,revision=revision+1 WHERE id=?3";

// Members of the browser's saved game that describe the shown run.
constexpr std::string_view kShownRun = "analysis_run";
constexpr std::string_view kGameAnalysis = "game_analysis";
constexpr std::string_view kEngineName = "engine_name";

// Accepts 1 to kMaxRunIdBytes bytes of ASCII letters, digits, '-' and '_'; any other byte,
// including non-ASCII, fails.
bool valid_run_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRunIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct RunTexts {
  std::string metadata;
  std::string payload;
};

// The checks of a run, in their order, and its two compact texts.
std::expected<RunTexts, ArchiveError> checked_run_texts(std::string_view run_id,
                                                        const nlohmann::json& metadata,
                                                        const nlohmann::json& payload) {
  // Cheap shape checks come first, then the size limits on the compact texts, and the structural
  // checks on the content last. Only the last stage reports kInvalidAnalysisDetails.
  if (!valid_run_id(run_id) || !metadata.is_object()) {
    return errors::fail(kCodeInvalidRequest, kInvalidAnalysisRun);
  }
  RunTexts texts;
  texts.metadata = json::write_json(metadata);
  if (texts.metadata.size() > kMaxRunMetadataBytes) {
    return errors::fail(kCodeInvalidRequest, kInvalidAnalysisRun);
  }
  texts.payload = json::write_json(payload);
  if (texts.payload.size() > kMaxRunPayloadBytes) {
    return errors::fail(kCodeInvalidRequest, kInvalidAnalysisRun);
  }
  const nlohmann::json* analysis = nullptr;
  if (payload.is_object()) {
    if (auto found = payload.find(kGameAnalysis); found != payload.end()) analysis = &*found;
  }
  auto engine = metadata.find(kEngineName);
  // A payload that is not an object, or that lacks game_analysis, leaves `analysis` null and fails
  // here.
  if (analysis == nullptr || !analysis->is_array() || analysis->size() > kMaxGameAnalysisEntries ||
      engine == metadata.end() || !engine->is_string()) {
    return errors::fail(kCodeInvalidRequest, kInvalidAnalysisDetails);
  }
  return texts;
}

// Stored text that does not parse counts as a damaged archive, not as a bad request.
std::expected<nlohmann::json, ArchiveError> json_column(const Statement& row, int column) {
  auto value = json::read_json(row.column_text(column));
  if (!value) return archive_failure();
  return std::move(*value);
}

// A row of (id, revision, created_at, metadata, payload).
std::expected<Run, ArchiveError> run_from_row(const Statement& row) {
  // A negative revision can only come from a damaged row, and it is refused before the cast to
  // unsigned below.
  std::int64_t revision = row.column_int(1);
  if (revision < 0) return archive_failure();
  auto metadata = json_column(row, 3);
  if (!metadata) return std::unexpected(metadata.error());
  auto payload = json_column(row, 4);
  if (!payload) return std::unexpected(payload.error());
  return Run{row.column_text(0), static_cast<std::uint64_t>(revision), row.column_int(2),
             std::move(*metadata), std::move(*payload)};
}

// Binds the texts to ?1, ?2, … in list order, so the list must follow the parameter numbers in
// `sql`.
std::expected<Statement, ArchiveError> prepare_with_texts(
    Connection& connection, std::string_view sql, std::initializer_list<std::string_view> texts) {
  auto statement = connection.prepare(sql);
  if (!statement) return archive_failure(statement);
  int index = 1;
  for (std::string_view text : texts) {
    if (!statement->bind(index++, text)) return archive_failure(connection.last_error());
  }
  return std::move(*statement);
}

// The saved game's shown run, cleared of its results; false when the document shows no run of
// `deleted` (or has no saved game), and the document is then left as it is.
std::expected<bool, ArchiveError> clear_shown_run(Document& document, std::string_view game_id,
                                                  const std::set<std::string_view>& deleted) {
  // A document with no record object, or with no string "json" member in it, has nothing to clear.
  if (!document.record || !document.record->is_object()) return false;
  auto json_member = document.record->find("json");
  if (json_member == document.record->end() || !json_member->is_string()) return false;
  auto saved = json::read_json(json_member->get_ref<const std::string&>());
  if (!saved) return std::unexpected(invalid_archive_json(saved.error()));
  // The transfer checks admit only an object here; anything else holds no shown run to clear.
  if (!saved->is_object()) return false;

  // When the saved game names no run by a string id, it is taken to show the legacy run, whose id
  // is kLegacyRunPrefix followed by the game id.
  std::string shown = std::string(kLegacyRunPrefix) + std::string(game_id);
  if (auto run = saved->find(kShownRun); run != saved->end() && run->is_object()) {
    if (auto id = run->find("id"); id != run->end() && id->is_string()) {
      shown = id->get<std::string>();
    }
  }
  if (!deleted.contains(shown)) return false;

  // game_analysis keeps its length, but each entry becomes null. For example, 40 entries become 40
  // nulls, so positions still line up with the moves.
  std::size_t entries = 0;
  if (auto analysis = saved->find(kGameAnalysis);
      analysis != saved->end() && analysis->is_array()) {
    entries = analysis->size();
  }
  nlohmann::json& game = *saved;
  game[kShownRun] = nullptr;
  game[kGameAnalysis] = nlohmann::json(std::vector<nlohmann::json>(entries, nullptr));
  game["verification_targets"] = nlohmann::json::array();
  game["verification_results"] = nlohmann::json::array();
  game["verification_nodes"] = 0;
  game["verification_time_ms"] = 0;
  game["game_analysis_running"] = false;
  game["game_analysis_paused"] = false;
  (*document.record)["json"] = json::write_json(game);
  return true;
}

// Stores the cleared document as the game's new revision (its `updated_at` stays).
std::expected<void, ArchiveError> store_cleared_document(Connection& connection,
                                                         std::string_view game_id,
                                                         Document& document) {
  // The stored payload is rebuilt from the document's PGN. A PGN that no longer parses fails the
  // whole deletion.
  auto parsed = pgn::parse_pgn_games(document.pgn);
  if (!parsed) return std::unexpected(parsed.error());
  std::string eco;
  if (auto found = document.metadata.find("ECO"); found != document.metadata.end()) {
    eco = found->second;
  }
  // The opening is normalized from the document's ECO tag, or from an empty code when there is
  // none.
  normalize_opening(document, eco);
  auto payload = encode_game_payload(document, parsed->front());
  if (!payload) return std::unexpected(payload.error());
  auto fingerprint = game_fingerprint(document);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto update = prepare_with_texts(connection, kUpdateClearedGame,
                                   {payload->document_json, *fingerprint, game_id});
  if (!update) return std::unexpected(update.error());
  // Another game with this content makes the unique fingerprint refuse the update.
  if (!update->run()) return archive_failure(connection.last_error());
  // The move and record blobs are written only after the document row has been updated.
  return store_game_payload(connection, game_id, payload->moves_blob, payload->record_blob);
}

}  // namespace

// Runs the same checks as a save without touching the database, and discards the texts.
std::expected<void, ArchiveError> validate_analysis_run(std::string_view run_id,
                                                        const nlohmann::json& metadata,
                                                        const nlohmann::json& payload) {
  auto texts = checked_run_texts(run_id, metadata, payload);
  if (!texts) return std::unexpected(texts.error());
  return {};
}

// The revision and created_at are taken as given. The revision is range-checked only when
// insert_analysis_runs writes a new row.
std::expected<PreparedRun, ArchiveError> import_run_entry(const Run& run) {
  auto texts = checked_run_texts(run.id, run.metadata, run.payload);
  if (!texts) return std::unexpected(texts.error());
  return PreparedRun{run.id, std::move(texts->metadata), std::move(texts->payload), run.revision,
                     run.created_at};
}

std::expected<void, ArchiveError> insert_analysis_runs(Connection& connection,
                                                       std::string_view game_id,
                                                       const std::vector<PreparedRun>& runs) {
  // A run id already stored for the game is accepted only when its metadata and payload texts
  // match exactly, and it is then skipped. This makes a repeated import harmless. The stored
  // revision is not compared.
  for (const PreparedRun& run : runs) {
    auto existing = prepare_with_texts(connection, kSelectRunTexts, {game_id, run.id});
    if (!existing) return std::unexpected(existing.error());
    auto row = existing->step();
    if (!row) return archive_failure(row);
    if (*row) {
      if (existing->column_text(0) != run.metadata || existing->column_text(1) != run.payload) {
        return errors::fail(kCodeConflict, kRunIdHasDifferentResults);
      }
      continue;
    }
    if (run.revision < 1 || run.revision > kMaxRunRevision) {
      return errors::fail(kCodeInvalidRequest, kInvalidAnalysisRevision);
    }
    auto insert = connection.prepare(kInsertRun);
    if (!insert || !insert->bind(1, game_id) || !insert->bind(2, run.id) ||
        !insert->bind(3, static_cast<std::int64_t>(run.revision)) ||
        !insert->bind(4, run.created_at) || !insert->bind(5, run.metadata) ||
        !insert->bind(6, run.payload) || !insert->run()) {
      return archive_failure(connection.last_error());
    }
  }
  return {};
}

// Every run is checked before any is inserted, so one bad run rejects the whole list with nothing
// written.
std::expected<void, ArchiveError> store_document_runs(Connection& connection,
                                                      std::string_view game_id,
                                                      const std::vector<Run>& runs) {
  std::vector<PreparedRun> prepared;
  prepared.reserve(runs.size());
  for (const Run& run : runs) {
    auto entry = import_run_entry(run);
    if (!entry) return std::unexpected(entry.error());
    prepared.push_back(std::move(*entry));
  }
  return insert_analysis_runs(connection, game_id, prepared);
}

// A single stored row that fails to parse fails the whole list.
std::expected<std::vector<Run>, ArchiveError> list_analysis_runs(Connection& connection,
                                                                 std::string_view game_id) {
  auto statement = prepare_with_texts(connection, kListRuns, {game_id});
  if (!statement) return std::unexpected(statement.error());
  std::vector<Run> runs;
  for (;;) {
    auto row = statement->step();
    if (!row) return archive_failure(row);
    if (!*row) break;
    auto run = run_from_row(*statement);
    if (!run) return std::unexpected(run.error());
    runs.push_back(std::move(*run));
  }
  return runs;
}

std::expected<Run, ArchiveError> get_analysis_run(Connection& connection, std::string_view game_id,
                                                  std::string_view run_id) {
  auto statement = prepare_with_texts(connection, kGetRun, {game_id, run_id});
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return archive_failure(row);
  if (!*row) return errors::fail(kCodeNotFound, kAnalysisRunNotFound);
  return run_from_row(*statement);
}

// The game's existence is checked first, so an unknown game gives not-found instead of an empty
// list.
std::expected<nlohmann::json, ArchiveError> list_analysis_run_summaries(Connection& connection,
                                                                        std::string_view game_id) {
  auto exists = prepare_with_texts(connection, kGameExists, {game_id});
  if (!exists) return std::unexpected(exists.error());
  auto found = exists->step();
  // EXISTS always yields one row, so a missing row is treated as a failure like a step error.
  if (!found || !*found) return archive_failure(found);
  if (exists->column_int(0) == 0) return errors::fail(kCodeNotFound, kArchiveGameNotFound);

  auto statement = prepare_with_texts(connection, kListRunSummaries, {game_id});
  if (!statement) return std::unexpected(statement.error());
  nlohmann::json summaries = nlohmann::json::array();
  for (;;) {
    auto row = statement->step();
    if (!row) return archive_failure(row);
    if (!*row) break;
    std::int64_t revision = statement->column_int(1);
    if (revision < 0) return archive_failure();
    auto metadata = json_column(*statement, 3);
    if (!metadata) return std::unexpected(metadata.error());
    summaries.push_back(nlohmann::json{{"created_at", statement->column_int(2)},
                                       {"id", statement->column_text(0)},
                                       {"metadata", std::move(*metadata)},
                                       {"revision", static_cast<std::uint64_t>(revision)}});
  }
  return nlohmann::json{{"runs", std::move(summaries)}};
}

// Uses optimistic concurrency. expected_revision 0 means the run must not exist yet, and it is
// then created at revision 1. Otherwise the stored revision must equal it: stored 3 with expected
// 3 saves revision 4, while expected 2 gives a conflict.
std::expected<Run, ArchiveError> save_analysis_run(Connection& connection, std::string_view game_id,
                                                   std::string_view run_id,
                                                   std::uint64_t expected_revision,
                                                   const nlohmann::json& metadata,
                                                   const nlohmann::json& payload) {
  auto texts = checked_run_texts(run_id, metadata, payload);
  if (!texts) return std::unexpected(texts.error());
  // The revision check, the upsert and the re-read all happen inside one transaction, committed
  // only once all three succeed.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  auto game = get_game(connection, game_id);
  if (!game) return std::unexpected(game.error());
  if (!*game) return std::unexpected(not_found());

  auto stored = prepare_with_texts(connection, kRunRevision, {game_id, run_id});
  if (!stored) return std::unexpected(stored.error());
  auto row = stored->step();
  if (!row) return archive_failure(row);
  std::uint64_t new_revision = 0;
  if (*row) {
    std::int64_t revision = stored->column_int(0);
    if (revision < 0) return archive_failure();
    if (static_cast<std::uint64_t>(revision) != expected_revision) {
      return errors::fail(kCodeConflict, kRunChangedReload);
    }
    // A run already at kMaxRunRevision cannot be saved again, because its next revision would
    // exceed the limit.
    if (static_cast<std::uint64_t>(revision) >= kMaxRunRevision) {
      return errors::fail(kCodeInvalidRequest, kInvalidAnalysisRevision);
    }
    new_revision = static_cast<std::uint64_t>(revision) + 1;
  } else {
    if (expected_revision != 0) return errors::fail(kCodeConflict, kRunChangedReload);
    new_revision = 1;
  }

  auto upsert = connection.prepare(kUpsertRun);
  if (!upsert || !upsert->bind(1, game_id) || !upsert->bind(2, run_id) ||
      !upsert->bind(3, static_cast<std::int64_t>(new_revision)) ||
      !upsert->bind(4, unix_time_ms()) || !upsert->bind(5, texts->metadata) ||
      !upsert->bind(6, texts->payload) || !upsert->run()) {
    return archive_failure(connection.last_error());
  }
  // Re-reads the row so the caller gets the stored revision and the created_at that the upsert
  // kept.
  auto run = get_analysis_run(connection, game_id, run_id);
  if (!run) return std::unexpected(run.error());
  if (!transaction->commit()) return archive_failure(connection.last_error());
  return std::move(*run);
}

// Runs in stages: check the request, confirm every run's revision, delete the runs, clear the
// saved game if it showed a deleted run, then read the game again. All stages run in one
// transaction.
std::expected<nlohmann::json, ArchiveError> delete_analysis_runs(
    Connection& connection, std::string_view game_id, const std::vector<RunRevision>& runs) {
  if (runs.empty() || runs.size() > kMaxRunsPerDelete) {
    return errors::fail(kCodeInvalidRequest, kSelectRunCount);
  }
  // The set holds views into `runs`, which outlives every use of it, including the lookup in
  // clear_shown_run.
  std::set<std::string_view> ids;
  for (const auto& [id, revision] : runs) {
    if (!ids.insert(id).second) return errors::fail(kCodeInvalidRequest, kDuplicateRunIds);
  }

  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  auto game = get_game(connection, game_id);
  if (!game) return std::unexpected(game.error());
  if (!*game) return std::unexpected(not_found());

  // Every entry is checked before anything is deleted.
  for (const auto& [id, revision] : runs) {
    // A listed run that is absent fails with not-found from get_analysis_run before anything is
    // deleted.
    auto run = get_analysis_run(connection, game_id, id);
    if (!run) return std::unexpected(run.error());
    if (run->revision != revision) return errors::fail(kCodeConflict, kRunChangedRefresh);
  }
  for (const auto& [id, revision] : runs) {
    auto erase = prepare_with_texts(connection, kDeleteRun, {game_id, id});
    if (!erase) return std::unexpected(erase.error());
    if (!erase->run()) return archive_failure(connection.last_error());
  }

  // The game's document is moved out because only the cleared copy is used from here on.
  Document document = std::move((*game)->document);
  auto cleared = clear_shown_run(document, game_id, ids);
  if (!cleared) return std::unexpected(cleared.error());
  if (*cleared) {
    if (auto stored = store_cleared_document(connection, game_id, document); !stored) {
      return std::unexpected(stored.error());
    }
  }

  // Re-reads the game so the reply shows the cleared document and the revision bumped by
  // kUpdateClearedGame.
  auto after = require_game(connection, game_id);
  if (!after) return std::unexpected(after.error());
  if (!transaction->commit()) return archive_failure(connection.last_error());
  // The count equals the request's size, since every listed run was confirmed to exist before the
  // deletion.
  return nlohmann::json{{"deleted", static_cast<std::uint64_t>(runs.size())},
                        {"game", game_value(*after)}};
}

}  // namespace pellucor::archive
