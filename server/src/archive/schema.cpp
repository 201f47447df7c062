// The archive schema steps (see schema.hpp).
#include "archive/schema.hpp"

#include <algorithm>
#include <array>

#include "opening_classification/eco_tables.hpp"

namespace pellucor::archive {

namespace {
constexpr std::string_view kInsertEcoOpening = "INSERT OR IGNORE INTO eco_openings VALUES(?1,?2)";
constexpr std::string_view kSelectEcoCodes = "SELECT eco FROM eco_openings";
// Each probe is prepared but never stepped: preparing fails when a table or one of the named
// columns is missing, and `LIMIT 0` keeps the statement from ever returning rows.
constexpr std::array<std::string_view, 4> kBackupProbes{
    "SELECT id,revision,document FROM games LIMIT 0", "SELECT id,name FROM collections LIMIT 0",
    "SELECT collection_id,game_id FROM memberships LIMIT 0",
    "SELECT game_id,id,metadata,payload FROM analysis_runs LIMIT 0"};
// Each `EXISTS` stops at the first row it finds, and the `OR` of the two yields 0 or 1.
constexpr std::string_view kHasGamesOrCollections =
    "SELECT EXISTS(SELECT 1 FROM games) OR EXISTS(SELECT 1 FROM collections)";
}  // namespace

// The prefix ends in "((" and the suffix starts with "))", so the category expression sits inside
// its own parentheses as an expression index needs.
std::string stats_indexes_sql() {
  std::string sql(kStatsIndexesPrefix);
  sql += kCategoryExpression;
  sql += kStatsIndexesSuffix;
  return sql;
}

std::expected<void, ArchiveError> ensure_analysis_runs_schema(Connection& connection) {
  if (!connection.execute(kAnalysisRunsSchema)) return archive_failure(connection.last_error());
  return {};
}

// Creates the two payload tables, then adds each ECO code from the line table that the table does
// not already hold.
std::expected<void, ArchiveError> ensure_payload_schema(Connection& connection) {
  if (!connection.execute(kPayloadSchema)) return archive_failure(connection.last_error());
  // Codes already stored keep their description; reading them first spares 500 separately
  // synced no-op inserts at every start.
  std::vector<std::string> present;
  {
    auto select = connection.prepare(kSelectEcoCodes);
    if (!select) return archive_failure(select);
    while (true) {
      auto row = select->step();
      if (!row) return archive_failure(row);
      if (!*row) break;
      present.push_back(select->column_text(0));
    }
  }
  // Sorted so that each table code can be looked up with `binary_search` instead of a linear scan.
  std::sort(present.begin(), present.end());
  auto insert = connection.prepare(kInsertEcoOpening);
  if (!insert) return archive_failure(insert);
  for (const auto& [code, description] : opening_classification::eco_line_table()) {
    // `INSERT OR IGNORE` would also leave these rows alone, but each skip saves a statement run.
    if (std::binary_search(present.begin(), present.end(), code)) continue;
    // `reset` after each run lets the same statement be rebound for the next code; the first
    // failing step ends the loop with the connection's last error.
    if (!insert->bind(1, code) || !insert->bind(2, description) || !insert->run() ||
        !insert->reset()) {
      return archive_failure(connection.last_error());
    }
  }
  return {};
}

// Returns the raw SQLite result; callers turn it into an archive error themselves.
SqliteResult<void> ensure_stats_indexes(Connection& connection) {
  return connection.execute(stats_indexes_sql());
}

std::expected<void, ArchiveError> probe_backup_tables(Connection& connection) {
  for (std::string_view probe : kBackupProbes) {
    if (auto prepared = connection.prepare(probe); !prepared) {
      return archive_failure(prepared);
    }
  }
  return {};
}

std::expected<bool, ArchiveError> archive_has_games_or_collections(Connection& connection) {
  auto has_content = connection.query_int(kHasGamesOrCollections);
  if (!has_content) return archive_failure(has_content);
  return *has_content != 0;
}

}  // namespace pellucor::archive
