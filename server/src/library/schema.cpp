// The library schema step (see schema.hpp). Everything between the opening of the transaction and
// the commit is all-or-nothing; the optimize pragma runs after the commit on every call.
#include "library/schema.hpp"

#include <optional>
#include <string>
#include <utility>

#include "archive/schema.hpp"
#include "opening_classification/classification.hpp"

namespace pellucor::library {

namespace {

using archive::ArchiveError;
using archive::Connection;

// Every statement uses IF NOT EXISTS or OR IGNORE, so the batch can run again at every open. The
// singleton cache row (CHECK id=1) starts at revision 1. Any insert, update or delete on games
// bumps that revision and empties the answer cache. Inserts and updates queue the game as dirty,
// and deletes drop its card and dirty entry. The last statement queues every game that has no card
// or whose card revision differs from the game's.
constexpr std::string_view kCoreBatch =
    "CREATE TABLE IF NOT EXISTS library_cards(id TEXT PRIMARY KEY REFERENCES games(id) ON DELETE "
    "CASCADE,revision INTEGER NOT NULL,updated INTEGER NOT NULL,moves INTEGER NOT NULL,category "
    "TEXT NOT NULL,favorite INTEGER NOT NULL,white TEXT NOT NULL,black TEXT NOT NULL,profile TEXT "
    "NOT NULL,analysis TEXT NOT NULL,search TEXT NOT NULL,summary TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS library_recent ON library_cards(updated DESC,id);"
    "CREATE INDEX IF NOT EXISTS library_moves ON library_cards(moves,updated DESC,id);"
    "CREATE INDEX IF NOT EXISTS library_category ON library_cards(category,updated DESC,id);"
    "CREATE TABLE IF NOT EXISTS library_dirty(id TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS library_cache_state(id INTEGER PRIMARY KEY CHECK(id=1),revision "
    "INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO library_cache_state VALUES(1,1);"
    "CREATE TABLE IF NOT EXISTS library_query_cache(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS library_cache_insert AFTER INSERT ON games BEGIN UPDATE "
    "library_cache_state SET revision=revision+1 WHERE id=1; DELETE FROM library_query_cache; "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS library_cache_update AFTER UPDATE ON games BEGIN UPDATE "
    "library_cache_state SET revision=revision+1 WHERE id=1; DELETE FROM library_query_cache; "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS library_cache_delete AFTER DELETE ON games BEGIN UPDATE "
    "library_cache_state SET revision=revision+1 WHERE id=1; DELETE FROM library_query_cache; "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS library_insert AFTER INSERT ON games BEGIN INSERT OR IGNORE "
    "INTO library_dirty VALUES(new.id); END;"
    "CREATE TRIGGER IF NOT EXISTS library_update AFTER UPDATE ON games BEGIN INSERT OR IGNORE "
    "INTO library_dirty VALUES(new.id); END;"
    "CREATE TRIGGER IF NOT EXISTS library_delete AFTER DELETE ON games BEGIN DELETE FROM "
    "library_cards WHERE id=old.id; DELETE FROM library_dirty WHERE id=old.id; END;"
    "INSERT OR IGNORE INTO library_dirty SELECT g.id FROM games g LEFT JOIN library_cards c ON "
    "c.id=g.id WHERE c.id IS NULL OR c.revision<>g.revision;";

// The marker table's existence records that the openings migration has run.
constexpr std::string_view kHasOpeningsMarker =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
    "name='library_openings_v1')";
// The marker is created in the same transaction that queues every game as dirty. If the step
// fails, both roll back and the migration runs again at the next open. It also empties the cache
// and bumps its revision.
constexpr std::string_view kOpeningsMigration =
    "CREATE TABLE library_openings_v1(id INTEGER PRIMARY KEY); INSERT OR IGNORE INTO "
    "library_dirty SELECT id FROM games; DELETE FROM library_query_cache; UPDATE "
    "library_cache_state SET revision=revision+1 WHERE id=1;";
// True when the statistics marker is missing or fewer than nine library_filter_ indexes exist. The
// nine are the seven in `filters`, plus the opening index and the ECO prefix index.
constexpr std::string_view kStatisticsNeeded =
    "SELECT NOT EXISTS(SELECT 1 FROM sqlite_master WHERE name='library_filter_statistics_v1') OR "
    "(SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'library_filter_%')<9";
constexpr std::string_view kHasLabelsMarker =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='library_opening_labels_v2')";
// Only records the labels migration and invalidates cached answers; the card rewrites happen in
// `migrate_opening_labels`.
constexpr std::string_view kLabelsMarker =
    "CREATE TABLE library_opening_labels_v2(id INTEGER PRIMARY KEY); DELETE FROM "
    "library_query_cache; UPDATE library_cache_state SET revision=revision+1 WHERE id=1;";
constexpr std::string_view kHasEcoLookupMarker =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='library_eco_lookup_v1')";
// Strips the stored opening member from every card summary, then invalidates the cache. The marker
// table is created last in the batch.
constexpr std::string_view kEcoLookupMigration =
    "UPDATE library_cards SET summary=json_remove(summary,'$.opening');DELETE FROM "
    "library_query_cache;UPDATE library_cache_state SET revision=revision+1 WHERE id=1;CREATE "
    "TABLE library_eco_lookup_v1(id INTEGER PRIMARY KEY);";
// ANALYZE refreshes the planner's statistics for the card indexes. IF NOT EXISTS is needed because
// this step also runs when the marker exists but an index was missing.
constexpr std::string_view kStatisticsMigration =
    "ANALYZE library_cards; CREATE TABLE IF NOT EXISTS library_filter_statistics_v1(id INTEGER "
    "PRIMARY KEY);";
constexpr std::string_view kOptimize = "PRAGMA optimize=0x10002;";

// The key is wrapped in parentheses so an expression can serve as the index key. For example,
// ("white", "white") gives "CREATE INDEX IF NOT EXISTS library_filter_white ON
// library_cards((white),updated DESC,id);".
std::string filter_index(std::string_view name, std::string_view key) {
  std::string sql = "CREATE INDEX IF NOT EXISTS library_filter_";
  sql += name;
  sql += " ON library_cards((";
  sql += key;
  sql += "),updated DESC,id);";
  return sql;
}

// Reads one integer and reports any nonzero value as true; query errors are passed on unchanged.
std::expected<bool, ArchiveError> query_flag(Connection& connection, std::string_view sql) {
  auto value = connection.query_int(sql);
  if (!value) return archive::archive_failure(value);
  return *value != 0;
}

// Reconciles the stored opening members once; the names the cards show come from the codes.
std::expected<void, ArchiveError> migrate_opening_labels(Connection& connection) {
  // All distinct (code, name) pairs are collected first. The inner scope ends the select statement
  // before any update writes to the same table.
  std::string select = "SELECT DISTINCT (";
  select += kEcoExpression;
  select += "),(";
  select += kOpeningNameExpression;
  select += ") FROM library_cards";
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto statement = connection.prepare(select);
    if (!statement) return archive::archive_failure(statement);
    while (true) {
      auto row = statement->step();
      if (!row) return archive::archive_failure(row);
      if (!*row) break;
      pairs.emplace_back(statement->column_text(0), statement->column_text(1));
    }
  }
  // ?1 is the code, ?2 the stored name and ?3 the reconciled name. One statement rewrites every
  // card sharing that pair.
  std::string update = "UPDATE library_cards SET summary=json_set(summary,'$.opening',?3) WHERE (";
  update += kEcoExpression;
  update += ")=?1 AND (";
  update += kOpeningNameExpression;
  update += ")=?2";
  for (const auto& [code, label] : pairs) {
    const opening_classification::OpeningLabel reconciled =
        opening_classification::reconcile_opening(code, label, std::nullopt);
    // Pairs whose reconciled name equals the stored one need no write.
    if (reconciled.name == label) continue;
    // A failure in prepare, any bind or run is reported through the connection's last error.
    auto statement = connection.prepare(update);
    if (!statement || !statement->bind(1, code) || !statement->bind(2, label) ||
        !statement->bind(3, reconciled.name) || !statement->run()) {
      return archive::archive_failure(connection.last_error());
    }
  }
  // The marker is written only after every update succeeded, so an earlier failure leaves it
  // absent and the migration is tried again.
  if (!connection.execute(kLabelsMarker)) return archive::archive_failure(connection.last_error());
  return {};
}

// The core batch goes first because every later step reads the tables it creates.
std::expected<void, ArchiveError> run_schema_steps(Connection& connection) {
  if (!connection.execute(kCoreBatch)) return archive::archive_failure(connection.last_error());

  auto has_openings = query_flag(connection, kHasOpeningsMarker);
  if (!has_openings) return std::unexpected(has_openings.error());
  if (!*has_openings && !connection.execute(kOpeningsMigration))
    return archive::archive_failure(connection.last_error());

  // Read before the filter indexes exist, so a missing index is noticed.
  auto statistics_needed = query_flag(connection, kStatisticsNeeded);
  if (!statistics_needed) return std::unexpected(statistics_needed.error());

  // The source and date keys use the shared expression constants, so queries written with the same
  // text can use these indexes.
  const std::pair<std::string_view, std::string_view> filters[] = {
      {"white", "white"},       {"black", "black"},       {"favorite", "favorite"},
      {"profile", "profile"},   {"analysis", "analysis"}, {"source", kSourceExpression},
      {"date", kDateExpression}};
  for (const auto& [name, key] : filters) {
    if (!connection.execute(filter_index(name, key)))
      return archive::archive_failure(connection.last_error());
  }
  // These two indexes bring the total to the nine that `kStatisticsNeeded` counts.
  std::string eco_indexes = filter_index("opening", kEcoExpression);
  eco_indexes +=
      "CREATE INDEX IF NOT EXISTS library_filter_eco_prefix ON "
      "library_cards(upper(json_extract(summary,'$.eco')),updated DESC,id);";
  if (!connection.execute(eco_indexes)) return archive::archive_failure(connection.last_error());

  auto has_labels = query_flag(connection, kHasLabelsMarker);
  if (!has_labels) return std::unexpected(has_labels.error());
  if (!*has_labels) {
    if (auto done = migrate_opening_labels(connection); !done) return done;
  }

  auto has_lookup = query_flag(connection, kHasEcoLookupMarker);
  if (!has_lookup) return std::unexpected(has_lookup.error());
  // When both markers are missing, this runs right after the labels migration. It then removes the
  // opening members that migration has just written.
  if (!*has_lookup && !connection.execute(kEcoLookupMigration))
    return archive::archive_failure(connection.last_error());

  // The statistics step comes last, after all indexes exist and every migration has changed the
  // summaries.
  if (*statistics_needed && !connection.execute(kStatisticsMigration))
    return archive::archive_failure(connection.last_error());
  return {};
}

}  // namespace

std::expected<void, ArchiveError> ensure_library_schema(Connection& connection) {
  if (auto payload = archive::ensure_payload_schema(connection); !payload) return payload;
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  if (auto done = run_schema_steps(connection); !done) return done;
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  if (!connection.execute(kOptimize)) return archive::archive_failure(connection.last_error());
  return {};
}

// These are the six trigger names created in `kCoreBatch`.
std::vector<std::string> library_trigger_names() {
  return {"library_cache_insert", "library_cache_update", "library_cache_delete",
          "library_insert",       "library_update",       "library_delete"};
}

}  // namespace pellucor::library
