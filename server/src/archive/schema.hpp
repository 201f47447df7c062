// The archive's schema steps beyond the core tables: analysis runs, the binary game record
// tables with the ECO names, and the two statistics indexes over the category expression.
// Each step only creates what is missing, so it can run at every open.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::uint32_t kArchiveSchemaVersion = 4;
// The schema version a database file records.
inline constexpr std::string_view kReadUserVersion = "PRAGMA user_version";

// Core tables (versions 1 and 2) and the probes that prove their columns.
inline constexpr std::string_view kSchemaVersion1 =
    "CREATE TABLE games(id TEXT PRIMARY KEY,revision INTEGER NOT NULL,created_at INTEGER NOT "
    "NULL,updated_at INTEGER NOT NULL,document TEXT NOT NULL,fingerprint TEXT NOT NULL UNIQUE); "
    "CREATE TABLE collections(id TEXT PRIMARY KEY,name TEXT NOT NULL,revision INTEGER NOT NULL);";
inline constexpr std::string_view kSchemaVersion2 =
    "CREATE TABLE memberships(collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE "
    "CASCADE,game_id TEXT NOT NULL REFERENCES games(id) ON DELETE CASCADE,PRIMARY "
    "KEY(collection_id,game_id)); CREATE INDEX membership_games ON memberships(game_id); PRAGMA "
    "user_version=2;";
inline constexpr std::string_view kProbeGames =
    "SELECT id,revision,created_at,updated_at,document,fingerprint FROM games LIMIT 0";
inline constexpr std::string_view kProbeCollections =
    "SELECT id,name,revision FROM collections LIMIT 0";
inline constexpr std::string_view kProbeMemberships =
    "SELECT collection_id,game_id FROM memberships LIMIT 0";
inline constexpr std::string_view kProbeAnalysisRuns =
    "SELECT game_id,id,revision,created_at,metadata,payload FROM analysis_runs LIMIT 0";

inline constexpr std::string_view kAnalysisRunsSchema =
    "CREATE TABLE IF NOT EXISTS analysis_runs(game_id TEXT NOT NULL REFERENCES games(id) ON "
    "DELETE CASCADE,id TEXT NOT NULL,revision INTEGER NOT NULL,created_at INTEGER NOT "
    "NULL,metadata TEXT NOT NULL,payload TEXT NOT NULL,PRIMARY KEY(game_id,id));CREATE INDEX IF "
    "NOT EXISTS analysis_runs_recent ON analysis_runs(game_id,created_at DESC,id);";

inline constexpr std::string_view kPayloadSchema =
    "CREATE TABLE IF NOT EXISTS game_payloads(game_id TEXT PRIMARY KEY REFERENCES games(id) ON "
    "DELETE CASCADE,moves BLOB NOT NULL,record BLOB);\n"
    "        CREATE TABLE IF NOT EXISTS eco_openings(eco TEXT PRIMARY KEY,description TEXT NOT "
    "NULL);";

// The category of a game. The index and the statistics query are both built from this one
// text: SQLite answers the count from the index only when the expressions match exactly.
inline constexpr std::string_view kCategoryExpression =
    "CASE WHEN json_extract(document,'$.record.category')='puzzles' OR "
    "json_extract(document,'$.metadata.Event')='Lichess puzzle' THEN 'puzzles' WHEN "
    "json_extract(document,'$.metadata.TrainingProfileId') IS NOT NULL OR "
    "json_extract(document,'$.record.category')='training' THEN 'training' WHEN "
    "json_extract(document,'$.record.category') IN ('mine','observed','imported') THEN "
    "json_extract(document,'$.record.category') ELSE 'imported' END";
inline constexpr std::string_view kStatsIndexesPrefix =
    "CREATE INDEX IF NOT EXISTS archive_stats_category ON games((";
inline constexpr std::string_view kStatsIndexesSuffix =
    "));\n        CREATE INDEX IF NOT EXISTS archive_stats_favorites ON games(id) WHERE "
    "json_extract(document,'$.record.favorite')=1;";

[[nodiscard]] std::string stats_indexes_sql();

[[nodiscard]] std::expected<void, ArchiveError> ensure_analysis_runs_schema(Connection& connection);
[[nodiscard]] std::expected<void, ArchiveError> ensure_payload_schema(Connection& connection);
[[nodiscard]] SqliteResult<void> ensure_stats_indexes(Connection& connection);

// Prepares a statement over each core table that a backup file must hold (games, collections,
// memberships, analysis runs); archive_failed when one of them or a column is missing.
[[nodiscard]] std::expected<void, ArchiveError> probe_backup_tables(Connection& connection);

// Whether the archive holds a game or a collection.
[[nodiscard]] std::expected<bool, ArchiveError> archive_has_games_or_collections(
    Connection& connection);

}  // namespace pellucor::archive
