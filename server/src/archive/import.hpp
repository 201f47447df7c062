// Game import in two stages. Preparation validates every game, gives it an id, a time, the rows
// of the read models (a library card), a normalised opening, a fingerprint and its binary payload
// without touching the database (run it without the archive lock). The commit stores the prepared
// games in the caller's or its own transaction; a game whose fingerprint is already stored counts
// as a duplicate and lends its stored id to the imported runs and the collection membership.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/analysis_runs.hpp"
#include "archive/errors.hpp"
#include "archive/read_models.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"
#include "pgn/builder.hpp"

namespace pellucor::archive {

inline constexpr std::size_t kMaxImportDocuments = 1000;
inline constexpr std::uint64_t kMinImportPlies = 4;
inline constexpr std::string_view kImportRequiresGames = "Import requires 1 to 1000 games";

struct PreparedGame {
  std::string id;
  std::string stored_document;
  std::string fingerprint;
  std::vector<PreparedRun> runs;
  std::string moves;
  std::optional<std::string> record;
  GameRows rows;          // one per game read model
  std::int64_t time = 0;  // becomes created_at and updated_at
};

struct PreparedImport {
  std::vector<PreparedGame> games;
  std::uint64_t discarded = 0;  // PGN games under four half-moves, dropped before preparation
};

// Documents path: 1 to 1000 documents, each holding exactly one PGN game. Each game gets a row of
// every read model of `models`; the commit must be given the same read models.
[[nodiscard]] std::expected<PreparedImport, ArchiveError> prepare_import(
    std::vector<Document> documents, const ReadModels& models);
// PGN path: every game of the text; games under four half-moves are counted as discarded.
[[nodiscard]] std::expected<PreparedImport, ArchiveError> prepare_pgn_games(
    std::string_view pgn, const ReadModels& models);
// Prepares (document, parsed game) pairs in order; the first failure ends it.
[[nodiscard]] std::expected<PreparedImport, ArchiveError> prepare_game(
    std::vector<std::pair<Document, pgn::ParsedGame>> pairs, const ReadModels& models);

// The import answer {"discarded","duplicates","ids","imported"} in one transaction of its own.
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> commit_import(
    Connection& connection, const PreparedImport& prepared,
    const std::optional<std::string>& collection, const ReadModels& models);
// The same inside the caller's open transaction (the caller rolls back on error).
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> insert_prepared_game(
    Connection& connection, const PreparedImport& prepared,
    const std::optional<std::string>& collection, const ReadModels& models);

// For when imports have stopped: the page cache that the commits raised goes back to SQLite's
// default size (the pages beyond it are freed at once), unless other work has set a size of its
// own since. The commits raise it again.
[[nodiscard]] SqliteResult<void> end_import_settings(Connection& connection);

}  // namespace pellucor::archive
