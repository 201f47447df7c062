// The explorer schema and triggers (see schema.hpp). Every statement is idempotent, so the
// step repeats at each open; the counters are created and first counted inside one
// transaction and from then on moved only by triggers.
#include "explorer/schema.hpp"

#include <array>

#include "explorer/query.hpp"

namespace pellucor::explorer {

namespace {

// explorer_state holds one row, since the CHECK allows only id 1. version is the index format that
// is compared with kExplorerIndexVersion, and generation is the counter that the change triggers
// raise.
constexpr std::string_view kCreateState =
    "CREATE TABLE IF NOT EXISTS explorer_state(id INTEGER PRIMARY KEY CHECK(id=1),version "
    "INTEGER NOT NULL,generation INTEGER NOT NULL)";
// OR IGNORE makes this a no-op once the row exists, so later opens keep the stored version and
// generation rather than resetting them to 1.
constexpr std::string_view kSeedState = "INSERT OR IGNORE INTO explorer_state VALUES(1,1,1)";
// Holds one row per game the worker has handled. revision is the games.revision the row was
// indexed at. The counters treat status 'ready' as indexed, 'unsupported_variant' as unsupported,
// 'pending' as not counted, and any other text as failed.
constexpr std::string_view kCreateGames =
    "CREATE TABLE IF NOT EXISTS explorer_games(game_id TEXT PRIMARY KEY REFERENCES games(id) ON "
    "DELETE CASCADE,revision INTEGER NOT NULL,status TEXT NOT NULL,white TEXT,black TEXT,white_key "
    "TEXT,black_key TEXT,played_date TEXT,white_elo INTEGER,black_elo INTEGER,result TEXT NOT "
    "NULL)";
// The primary key leads with game_id, so one game's rows sit together. WITHOUT ROWID stores the
// rows in key order.
constexpr std::string_view kCreatePositions =
    "CREATE TABLE IF NOT EXISTS explorer_positions(game_id TEXT NOT NULL REFERENCES games(id) ON "
    "DELETE CASCADE,position TEXT NOT NULL,uci TEXT NOT NULL,san TEXT NOT NULL,PRIMARY "
    "KEY(game_id,position,uci)) WITHOUT ROWID";
// Ordered by position and then move, so every game reaching a position with a given move is one
// index range.
constexpr std::string_view kCreateLookup =
    "CREATE INDEX IF NOT EXISTS explorer_lookup ON explorer_positions(position,uci,game_id)";
constexpr std::string_view kCreateStatusCounts =
    "CREATE INDEX IF NOT EXISTS explorer_status_counts ON explorer_games(status,game_id,revision)";
// Serves the id and revision comparisons against games in kQueueStale, kMarkStale and the row
// triggers' WHEN clause.
constexpr std::string_view kCreateGameRevision =
    "CREATE INDEX IF NOT EXISTS explorer_game_revision ON games(id,revision)";
// A game is queued at most once: the primary key plus OR IGNORE make a second insert a no-op.
constexpr std::string_view kCreateQueue =
    "CREATE TABLE IF NOT EXISTS explorer_queue(game_id TEXT PRIMARY KEY REFERENCES games(id) ON "
    "DELETE CASCADE)";
// The left join leaves i.revision NULL for a game that has no explorer row, so such a game is
// queued. A game whose row has another revision is queued too. Example: a game at revision 3 whose
// row has revision 2 is queued.
constexpr std::string_view kQueueStale =
    "INSERT OR IGNORE INTO explorer_queue SELECT g.id FROM games g LEFT JOIN explorer_games i ON "
    "i.game_id=g.id WHERE i.revision IS NULL OR i.revision<>g.revision";

constexpr std::string_view kReadVersion = "SELECT version FROM explorer_state WHERE id=1";
// Empties the positions and rows and queues every game. It writes version 1 and raises generation
// so that answers cached under the old generation no longer match. Once the progress triggers
// exist, these deletes and inserts move the counters through them.
constexpr std::string_view kResetIndex =
    "DELETE FROM explorer_positions;DELETE FROM explorer_games;INSERT OR IGNORE INTO "
    "explorer_queue SELECT id FROM games;UPDATE explorer_state SET "
    "version=1,generation=generation+1;";

constexpr std::string_view kCreateProgress =
    "CREATE TABLE IF NOT EXISTS explorer_progress(id INTEGER PRIMARY KEY CHECK(id=1),total "
    "INTEGER NOT NULL,indexed INTEGER NOT NULL,pending INTEGER NOT NULL,unsupported INTEGER NOT "
    "NULL,failed INTEGER NOT NULL);";
// Yields 0 or 1. A 0 means the counters have never been counted.
constexpr std::string_view kProgressExists =
    "SELECT EXISTS(SELECT 1 FROM explorer_progress WHERE id=1)";
// Sets rows whose revision no longer matches their game's to pending. This way the first count,
// which looks only at status, follows the same rule as the row triggers: a stale row counts as
// nothing.
constexpr std::string_view kMarkStale =
    "UPDATE explorer_games SET status='pending' WHERE NOT EXISTS(SELECT 1 FROM games g WHERE "
    "g.id=explorer_games.game_id AND g.revision=explorer_games.revision);";
// pending is counted as the queue's length, not as the pending rows. failed takes every status
// outside the three known ones.
constexpr std::string_view kCountProgress =
    "INSERT INTO explorer_progress SELECT 1,(SELECT count(*) FROM games),(SELECT count(*) FROM "
    "explorer_games WHERE status='ready'),(SELECT count(*) FROM explorer_queue),(SELECT count(*) "
    "FROM explorer_games WHERE status='unsupported_variant'),(SELECT count(*) FROM explorer_games "
    "WHERE status NOT IN ('ready','pending','unsupported_variant'));";

constexpr std::string_view kTriggerBumpGeneration =
    "UPDATE explorer_state SET generation=generation+1";
constexpr std::string_view kReadGeneration = "SELECT generation FROM explorer_state WHERE id=1";
// Never lowers the generation. With 5 stored, ?1=7 gives 8, while ?1=2 leaves 5.
constexpr std::string_view kGenerationPast =
    "UPDATE explorer_state SET generation=max(generation,?1+1) WHERE id=1";
constexpr std::string_view kQueueNew = "INSERT OR IGNORE INTO explorer_queue VALUES(NEW.id)";
// This must run BEFORE the game changes. The row trigger update_before then still sees
// OLD.revision equal to the game's revision and subtracts the row's count, and update_after adds
// nothing because the status is 'pending'. After the game's revision had changed, the WHEN would
// fail and the count would stay.
constexpr std::string_view kMarkOldPending =
    "UPDATE explorer_games SET status='pending' WHERE game_id=OLD.id";

// A name, its timing and event clause, and up to three body statements. Slots left empty are
// skipped by trigger_sql.
struct Trigger {
  std::string_view name;
  std::string_view event;
  std::array<std::string_view, 3> actions;
};

// Any change to games, memberships or collections raises the generation. Every inserted or updated
// game is also queued.
constexpr std::array<Trigger, 7> kChangeTriggers{{
    {"explorer_game_insert", "AFTER INSERT ON games", {kTriggerBumpGeneration, kQueueNew}},
    {"explorer_game_update", "AFTER UPDATE ON games", {kTriggerBumpGeneration, kQueueNew}},
    {"explorer_game_delete", "AFTER DELETE ON games", {kTriggerBumpGeneration}},
    {"explorer_member_insert", "AFTER INSERT ON memberships", {kTriggerBumpGeneration}},
    {"explorer_member_delete", "AFTER DELETE ON memberships", {kTriggerBumpGeneration}},
    {"explorer_collection_update", "AFTER UPDATE ON collections", {kTriggerBumpGeneration}},
    {"explorer_collection_delete", "AFTER DELETE ON collections", {kTriggerBumpGeneration}},
}};

// Deleting a game takes two steps. The BEFORE step marks the row pending while the game still
// exists, which removes its count. The AFTER step lowers total and deletes the game's explorer and
// queue rows, and that queue delete lowers pending through the queue trigger.
constexpr std::array<Trigger, 6> kProgressTriggers{{
    {"explorer_progress_game_insert",
     "AFTER INSERT ON games",
     {"UPDATE explorer_progress SET total=total+1 WHERE id=1"}},
    {"explorer_progress_game_update", "BEFORE UPDATE ON games", {kMarkOldPending}},
    {"explorer_progress_game_delete_before", "BEFORE DELETE ON games", {kMarkOldPending}},
    {"explorer_progress_game_delete",
     "AFTER DELETE ON games",
     {"UPDATE explorer_progress SET total=total-1 WHERE id=1",
      "DELETE FROM explorer_games WHERE game_id=OLD.id",
      "DELETE FROM explorer_queue WHERE game_id=OLD.id"}},
    {"explorer_progress_queue_insert",
     "AFTER INSERT ON explorer_queue",
     {"UPDATE explorer_progress SET pending=pending+1 WHERE id=1"}},
    {"explorer_progress_queue_delete",
     "AFTER DELETE ON explorer_queue",
     {"UPDATE explorer_progress SET pending=pending-1 WHERE id=1"}},
}};

// A counting trigger on explorer_games. row is NEW or OLD, and sign says whether the row's count
// is added (+1) or removed (-1).
struct RowTrigger {
  std::string_view name;
  std::string_view timing;
  std::string_view row;
  int sign;
};

// An update removes the OLD row's count before the change and adds the NEW row's count after it.
constexpr std::array<RowTrigger, 4> kRowTriggers{{
    {"insert", "AFTER INSERT", "NEW", 1},
    {"delete", "BEFORE DELETE", "OLD", -1},
    {"update_before", "BEFORE UPDATE", "OLD", -1},
    {"update_after", "AFTER UPDATE", "NEW", 1},
}};

constexpr std::string_view kRowTriggerPrefix = "explorer_progress_row_";

// Example: explorer_game_delete gives "CREATE TRIGGER IF NOT EXISTS explorer_game_delete AFTER
// DELETE ON games BEGIN UPDATE explorer_state SET generation=generation+1; END;".
std::string trigger_sql(const Trigger& trigger) {
  std::string sql = "CREATE TRIGGER IF NOT EXISTS ";
  sql += trigger.name;
  sql += ' ';
  sql += trigger.event;
  sql += " BEGIN ";
  for (std::string_view action : trigger.actions) {
    if (action.empty()) continue;
    sql += action;
    sql += "; ";
  }
  sql += "END;";
  return sql;
}

std::string row_trigger_sql(const RowTrigger& t) {
  const std::string row(t.row);
  const std::string sign = std::to_string(t.sign);
  std::string sql = "CREATE TRIGGER IF NOT EXISTS ";
  sql += kRowTriggerPrefix;
  sql += t.name;
  sql += ' ';
  sql += t.timing;
  sql += " ON explorer_games WHEN " + row + ".status<>'pending' AND EXISTS(SELECT 1 FROM games g " +
         "WHERE g.id=" + row + ".game_id AND g.revision=" + row + ".revision) BEGIN UPDATE " +
         "explorer_progress SET indexed=indexed+(" + sign + ")*(" + row +
         ".status='ready'),unsupported=unsupported+(" + sign + ")*(" + row +
         ".status='unsupported_variant'),failed=failed+(" + sign + ")*(" + row +
         ".status NOT IN ('ready','pending','unsupported_variant')) WHERE id=1; END;";
  return sql;
}

// The 17 trigger names (7 + 6 + 4), with the row triggers prefixed, as in
// explorer_progress_row_insert.
std::vector<std::string> trigger_names() {
  std::vector<std::string> names;
  for (const Trigger& t : kChangeTriggers) names.emplace_back(t.name);
  for (const Trigger& t : kProgressTriggers) names.emplace_back(t.name);
  for (const RowTrigger& t : kRowTriggers)
    names.push_back(std::string(kRowTriggerPrefix) += t.name);
  return names;
}

}  // namespace

archive::ReadModelSchema explorer_read_model_schema() {
  return archive::ReadModelSchema{
      .ensure = [](archive::Connection& connection) -> std::expected<void, archive::ArchiveError> {
        if (auto done = ensure_explorer_schema(connection); !done) {
          return std::unexpected(archive::ArchiveError{archive::kCodeArchiveFailed,
                                                       std::move(done.error().message),
                                                       archive::cause_of(done.error())});
        }
        return {};
      },
      .after_open = prepare_explorer_queries,
      .objects = trigger_names()};
}

std::optional<std::int64_t> read_generation(archive::Connection& connection) {
  auto generation = connection.query_int(kReadGeneration);
  // Nothing when the query fails, as on a file without explorer_state.
  if (!generation) return std::nullopt;
  return *generation;
}

bool raise_generation_past(archive::Connection& connection, std::int64_t generation) {
  auto statement = connection.prepare(kGenerationPast);
  // Short-circuits: false at the first failing prepare, bind or step.
  return statement && statement->bind(1, generation) && statement->step();
}

archive::SqliteResult<void> ensure_explorer_schema(archive::Connection& connection) {
  // Step 1: statement by statement outside a transaction; each is idempotent.
  for (std::string_view sql :
       {kCreateState, kSeedState, kCreateGames, kCreatePositions, kCreateLookup,
        kCreateStatusCounts, kCreateGameRevision, kCreateQueue}) {
    // Returns at the first failure. Statements already run stay in effect and run again harmlessly
    // at the next open.
    if (auto done = connection.execute(sql); !done) return done;
  }
  for (const Trigger& trigger : kChangeTriggers) {
    if (auto done = connection.execute(trigger_sql(trigger)); !done) return done;
  }
  if (auto done = connection.execute(kQueueStale); !done) return done;

  // Step 2: an index of another format is dropped and every game queued again.
  auto version = connection.query_int(kReadVersion);
  if (!version) return std::unexpected(version.error());
  // Resets only when the stored format differs from kExplorerIndexVersion.
  if (*version != kExplorerIndexVersion) {
    if (auto done = connection.execute(kResetIndex); !done) return done;
  }

  // Steps 3 to 8: the counters and their triggers appear together or not at all.
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto done = connection.execute(kCreateProgress); !done) return done;
  auto exists = connection.query_int(kProgressExists);
  if (!exists) return std::unexpected(exists.error());
  // Counts only when the counter row was missing. On later opens the triggers have kept the
  // counters, so nothing is recounted.
  if (*exists == 0) {
    if (auto done = connection.execute(kMarkStale); !done) return done;
    if (auto done = connection.execute(kCountProgress); !done) return done;
  }
  for (const Trigger& trigger : kProgressTriggers) {
    if (auto done = connection.execute(trigger_sql(trigger)); !done) return done;
  }
  for (const RowTrigger& trigger : kRowTriggers) {
    if (auto done = connection.execute(row_trigger_sql(trigger)); !done) return done;
  }
  // The commit's own result is the function's result.
  return transaction->commit();
}

}  // namespace pellucor::explorer
