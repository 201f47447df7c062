// Game import (see import.hpp).
#include "archive/import.hpp"

#include "archive/binary_record.hpp"
#include "archive/bulk_writes.hpp"
#include "archive/collections.hpp"
#include "archive/fingerprint.hpp"
#include "archive/game_rows.hpp"
#include "archive/search.hpp"
#include "archive/time_ids.hpp"
#include "archive/transfer.hpp"
#include "opening_classification/classification.hpp"
#include "pgn/reader.hpp"
#include "platform/parallel.hpp"
#include "text/ids.hpp"

namespace pellucor::archive {

namespace {

constexpr std::string_view kCollectionExists =
    "SELECT EXISTS(SELECT 1 FROM collections WHERE id=?1)";
constexpr std::string_view kFindFingerprint = "SELECT id FROM games WHERE fingerprint=?1";
constexpr std::string_view kInsertNewGame = "INSERT INTO games VALUES(?1,1,?2,?2,?3,?4)";
constexpr std::string_view kInsertPayload =
    "INSERT INTO game_payloads VALUES(?1,?2,?3) ON CONFLICT(game_id) DO UPDATE SET "
    "moves=excluded.moves,record=excluded.record";

// The commits' page cache, in KiB (a negative size). A commit of a thousand games changes more
// pages (rows and the leaves of indexes with random keys, far apart) than SQLite's default 2 MiB
// cache holds: the overflow was written to the log in the middle of the transaction and read back
// for the next insert, a third of the commit's time. Kept while imports go on, so that later
// requests find their index pages still cached, and given up once they have stopped
// (`end_import_settings`).
constexpr std::int64_t kCommitCacheKiB = 32 * 1024;
// SQLite's own default, which the archive's connection opens with.
constexpr std::string_view kDefaultCacheSize = "PRAGMA cache_size=-2000";
// The statements of one commit, prepared once and reset after each game: a request of a
// thousand games would otherwise spend much of its time compiling the same SQL.
struct CommitStatements {
  Statement find;
  Statement insert_game;
  Statement insert_payload;
  Statement add_membership;
  Statement raise_collection;
  GameRowWriters rows;

  static std::expected<CommitStatements, ArchiveError> prepare(Connection& connection,
                                                               bool with_collection,
                                                               const ReadModels& models) {
    CommitStatements statements;
    auto find = connection.prepare(kFindFingerprint);
    auto insert_game = connection.prepare(kInsertNewGame);
    auto insert_payload = connection.prepare(kInsertPayload);
    if (!find || !insert_game || !insert_payload) {
      return archive_failure(find, insert_game, insert_payload);
    }
    statements.find = std::move(*find);
    statements.insert_game = std::move(*insert_game);
    statements.insert_payload = std::move(*insert_payload);
    auto rows = game_row_writers(models, connection);
    if (!rows) return std::unexpected(rows.error());
    statements.rows = std::move(*rows);
    if (with_collection) {
      auto add = connection.prepare(kAddMembership);
      auto raise = connection.prepare(kRaiseCollectionRevision);
      if (!add || !raise) return archive_failure(add, raise);
      statements.add_membership = std::move(*add);
      statements.raise_collection = std::move(*raise);
    }
    return statements;
  }
};

// The stored game with this fingerprint, if any.
std::expected<std::optional<std::string>, ArchiveError> stored_game_with(
    Statement& find, std::string_view fingerprint) {
  if (!find.reset() || !find.bind(1, fingerprint)) return archive_failure(find.last_error());
  auto row = find.step();
  if (!row) return archive_failure(row);
  if (!*row) return std::optional<std::string>();
  std::string id = find.column_text(0);
  if (!find.reset()) return archive_failure(find.last_error());
  return std::optional<std::string>(std::move(id));
}

std::expected<void, ArchiveError> insert_new_game(CommitStatements& statements,
                                                  const PreparedGame& game) {
  Statement& insert = statements.insert_game;
  if (!insert.reset() || !insert.bind(1, game.id) || !insert.bind(2, game.time) ||
      !insert.bind(3, game.stored_document) || !insert.bind(4, game.fingerprint) || !insert.run()) {
    return archive_failure(insert.last_error());
  }
  Statement& payload = statements.insert_payload;
  if (!payload.reset() || !payload.bind(1, game.id) || !payload.bind_blob(2, game.moves) ||
      !(game.record ? payload.bind_blob(3, *game.record) : payload.bind_null(3)) ||
      !payload.run()) {
    return archive_failure(payload.last_error());
  }
  return store_game_rows(statements.rows, game.rows);
}

std::expected<void, ArchiveError> add_to_collection(Connection& connection,
                                                    CommitStatements& statements,
                                                    const std::string& collection,
                                                    const std::string& game_id,
                                                    const ReadModels& models) {
  Statement& add = statements.add_membership;
  if (!add.reset() || !add.bind(1, collection) || !add.bind(2, game_id) || !add.run()) {
    return archive_failure(add.last_error());
  }
  if (connection.changes() == 0) return {};
  if (auto told = tell_collections_changed(models, connection); !told) return told;
  Statement& raise = statements.raise_collection;
  if (!raise.reset() || !raise.bind(1, collection) || !raise.run())
    return archive_failure(raise.last_error());
  return {};
}

struct GameStamp {
  std::string id;
  std::int64_t time = 0;
};

// One game's preparation after its id and time are drawn; changes `document` as the import
// requires (runs taken out, tags merged, opening normalised) and takes it over at the end.
std::expected<PreparedGame, ArchiveError> prepare_one_game(Document& document,
                                                           const pgn::ParsedGame& parsed,
                                                           GameStamp stamp,
                                                           const ReadModels& models) {
  if (auto valid = validate_transfer_document(document); !valid) {
    return std::unexpected(valid.error());
  }
  PreparedGame game;
  std::vector<Run> runs = std::move(document.analysis_runs);
  document.analysis_runs.clear();
  game.runs.reserve(runs.size());
  for (const Run& run : runs) {
    auto entry = import_run_entry(run);
    if (!entry) return std::unexpected(entry.error());
    game.runs.push_back(std::move(*entry));
  }
  game.id = std::move(stamp.id);
  game.time = stamp.time;
  const opening_classification::OpeningLabel label =
      opening_classification::label_for_game(document.metadata, parsed);
  auto rows = prepare_game_rows(models, GameFacts{game.id, 1, game.time, document, parsed, label});
  if (!rows) return std::unexpected(rows.error());
  game.rows = std::move(*rows);
  for (const auto& [tag, value] : parsed.tags) document.metadata.try_emplace(tag, value);
  normalize_opening(document, label.eco);
  // Both take the document as just normalised; the encoding takes it over, as it is not needed
  // afterwards.
  auto fingerprint = normalized_game_fingerprint(document);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  game.fingerprint = std::move(*fingerprint);
  auto payload = encode_normalized_game_payload(std::move(document), parsed);
  if (!payload) return std::unexpected(payload.error());
  game.stored_document = std::move(payload->document_json);
  game.moves = std::move(payload->moves_blob);
  game.record = std::move(payload->record_blob);
  return game;
}

}  // namespace

std::expected<PreparedImport, ArchiveError> prepare_import(std::vector<Document> documents,
                                                           const ReadModels& models) {
  if (documents.empty() || documents.size() > kMaxImportDocuments) {
    return std::unexpected(ArchiveError{kCodeInvalidRequest, std::string(kImportRequiresGames)});
  }
  std::vector<std::pair<Document, pgn::ParsedGame>> pairs;
  pairs.reserve(documents.size());
  for (Document& document : documents) {
    auto parsed = parse_document_game(document);
    if (!parsed) return std::unexpected(parsed.error());
    pairs.emplace_back(std::move(document), std::move(*parsed));
  }
  return prepare_game(std::move(pairs), models);
}

std::expected<PreparedImport, ArchiveError> prepare_pgn_games(std::string_view pgn,
                                                              const ReadModels& models) {
  auto games = pgn::parse_pgn_games(pgn);
  if (!games) return std::unexpected(games.error());
  auto pairs = document_from_parsed_game(std::move(*games));
  std::vector<std::pair<Document, pgn::ParsedGame>> kept;
  kept.reserve(pairs.size());
  std::uint64_t discarded = 0;
  for (auto& pair : pairs) {
    if (pair.second.plies < kMinImportPlies) {
      ++discarded;
    } else {
      kept.push_back(std::move(pair));
    }
  }
  auto prepared = prepare_game(std::move(kept), models);
  if (!prepared) return prepared;
  prepared->discarded = discarded;
  return prepared;
}

std::expected<PreparedImport, ArchiveError> prepare_game(
    std::vector<std::pair<Document, pgn::ParsedGame>> pairs, const ReadModels& models) {
  // Ids and times are drawn here, one game after the other in request order (each game still
  // reads the clock itself), before the games are spread over threads: whichever thread prepares
  // which game, the times never run backwards along the request.
  std::vector<GameStamp> stamps;
  stamps.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto id = text::random_hex(text::kIdBytes);
    if (!id) return archive_failure();
    stamps.push_back({std::move(*id), unix_time_ms()});
  }

  auto games =
      platform::collect_in_parallel<PreparedGame, ArchiveError>(pairs.size(), [&](std::size_t i) {
        return prepare_one_game(pairs[i].first, pairs[i].second, std::move(stamps[i]), models);
      });
  if (!games) return std::unexpected(std::move(games.error()));
  PreparedImport prepared;
  prepared.games = std::move(*games);
  return prepared;
}

std::expected<nlohmann::json, ArchiveError> commit_import(
    Connection& connection, const PreparedImport& prepared,
    const std::optional<std::string>& collection, const ReadModels& models) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  auto answer = insert_prepared_game(connection, prepared, collection, models);
  if (!answer) return answer;  // the transaction rolls back as it goes
  if (!transaction->commit()) return archive_failure(connection.last_error());
  return answer;
}

std::expected<nlohmann::json, ArchiveError> insert_prepared_game(
    Connection& connection, const PreparedImport& prepared,
    const std::optional<std::string>& collection, const ReadModels& models) {
  if (!use_bulk_write_settings(connection) ||
      !connection.execute("PRAGMA cache_size=-" + std::to_string(kCommitCacheKiB))) {
    return archive_failure(connection.last_error());
  }
  if (collection) {
    auto exists = connection.prepare(kCollectionExists);
    if (!exists || !exists->bind(1, *collection)) return archive_failure(connection.last_error());
    auto row = exists->step();
    if (!row || !*row) return archive_failure(row);
    if (exists->column_int(0) == 0) return std::unexpected(not_found());
  }
  auto statements = CommitStatements::prepare(connection, collection.has_value(), models);
  if (!statements) return std::unexpected(statements.error());

  std::int32_t imported = 0;
  std::int32_t duplicates = 0;
  nlohmann::json ids = nlohmann::json::array();
  for (const PreparedGame& game : prepared.games) {
    auto stored = stored_game_with(statements->find, game.fingerprint);
    if (!stored) return std::unexpected(stored.error());
    std::string id;
    if (*stored) {
      id = std::move(**stored);
      ++duplicates;
    } else {
      if (auto inserted = insert_new_game(*statements, game); !inserted) {
        return std::unexpected(inserted.error());
      }
      id = game.id;
      ++imported;
    }
    if (!game.runs.empty()) {
      if (auto runs = insert_analysis_runs(connection, id, game.runs); !runs) {
        return std::unexpected(runs.error());
      }
    }
    if (collection) {
      if (auto added = add_to_collection(connection, *statements, *collection, id, models);
          !added) {
        return std::unexpected(added.error());
      }
    }
    ids.push_back(std::move(id));
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["discarded"] = prepared.discarded;
  answer["duplicates"] = duplicates;
  answer["ids"] = std::move(ids);
  answer["imported"] = imported;
  return answer;
}

SqliteResult<void> end_import_settings(Connection& connection) {
  auto size = connection.query_int("PRAGMA cache_size");
  if (!size) return std::unexpected(size.error());
  if (*size != -kCommitCacheKiB) return {};
  return connection.execute(kDefaultCacheSize);
}

}  // namespace pellucor::archive
