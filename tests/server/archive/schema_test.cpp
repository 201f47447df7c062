// Explorer counters and triggers, the statistics with their indexes, on real archive files.
#include "archive/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/statistics.hpp"
#include "archive_service/read_models.hpp"
#include "archive_test_support.hpp"

namespace pellucor::archive {
namespace {

using pellucor::test::sqlite_shell;
using pellucor::test::TempDir;

// Builds an INSERT of one games row at revision 1 whose fingerprint is "fp" followed by the id, so
// no two test games share a fingerprint. The id and document are spliced in unescaped, so they
// must not contain a single quote.
std::string insert_game(const std::string& id, const std::string& document) {
  return "INSERT INTO games VALUES('" + id + "',1,0,0,'" + document + "','fp" + id + "');";
}

// A snapshot or a restore accepts the triggers and views the read models name: exactly those
// that they create.
TEST(ArchiveSchema, KnownSchemaObjectsAreThoseTheReadModelsCreate) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  ASSERT_TRUE(archive_service::open_archive_database(path));
  // The names the read models declare are sorted and joined with newlines to match the shell's
  // one-name-per-line output. COLLATE BINARY orders by bytes, as std::sort does on std::string, so
  // the two lists compare line for line.
  std::vector<std::string> known = read_model_objects(archive_service::archive_read_models());
  std::sort(known.begin(), known.end());
  std::string expected;
  for (const std::string& name : known) expected += (expected.empty() ? "" : "\n") + name;
  EXPECT_EQ(sqlite_shell(path,
                         "SELECT name FROM sqlite_master WHERE type IN ('trigger','view') "
                         "ORDER BY name COLLATE BINARY"),
            expected);
}

TEST(ExplorerSchema, CountersFollowGameChanges) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  ASSERT_TRUE(archive_service::open_archive_database(path));
  const auto progress = [&] {
    return sqlite_shell(path,
                        "SELECT total,indexed,pending,unsupported,failed FROM "
                        "explorer_progress");
  };
  // Each inserted game is queued for indexing, so all three count in total and in pending and none
  // yet as indexed.
  sqlite_shell(path, insert_game("a", "{}") + insert_game("b", "{}") + insert_game("c", "{}"));
  EXPECT_EQ(progress(), "3|0|3|0|0");
  EXPECT_EQ(sqlite_shell(path, "SELECT generation FROM explorer_state"), "4");
  // What the indexer does for one game: its row, then it leaves the queue.
  sqlite_shell(path,
               "INSERT INTO explorer_games(game_id,revision,status,result) "
               "VALUES('a',1,'ready','*');DELETE FROM explorer_queue WHERE game_id='a';");
  // A ready row at the game's current revision with no queue entry counts as indexed: 3 total, 1
  // indexed, 2 pending.
  EXPECT_EQ(progress(), "3|1|2|0|0");
  // Raising the revision leaves the ready row behind at revision 1, so the game drops out of
  // indexed and is pending again.
  sqlite_shell(path, "UPDATE games SET revision=2 WHERE id='a'");
  EXPECT_EQ(progress(), "3|0|3|0|0");
  // A failed row for b while b is still queued counts in both failed and pending. Here 0+3+0+1 is
  // 4 against a total of 3, so the columns may overlap.
  sqlite_shell(path,
               "INSERT INTO explorer_games(game_id,revision,status,result) "
               "VALUES('b',1,'failed','*');");
  EXPECT_EQ(progress(), "3|0|3|0|1");
  // foreign_keys is off by default in each new SQLite connection, and every sqlite_shell call
  // opens one. It is switched on in the same call so that the delete cascades into explorer_games.
  sqlite_shell(path, "PRAGMA foreign_keys=ON;DELETE FROM games WHERE id='b'");
  EXPECT_EQ(progress(), "2|0|2|0|0");
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM explorer_games WHERE game_id='b'"), "0");
  // A membership only moves the generation.
  const std::string generation = sqlite_shell(path, "SELECT generation FROM explorer_state");
  // The collection insert and the membership insert together raise the generation by exactly one.
  sqlite_shell(path,
               "INSERT INTO collections VALUES('k','K',1);INSERT INTO memberships "
               "VALUES('k','c');");
  EXPECT_EQ(progress(), "2|0|2|0|0");
  EXPECT_EQ(sqlite_shell(path, "SELECT generation FROM explorer_state"),
            std::to_string(std::stoi(generation) + 1));
}

// Reopening a database whose explorer index claims another version discards the indexed rows and
// queues every game again. It also sets the version back and moves the generation on, here from 10
// to 11.
TEST(ExplorerSchema, OtherIndexVersionIsDroppedAndRequeued) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  ASSERT_TRUE(archive_service::open_archive_database(path));
  // The queue is emptied by hand so that the queue entry checked at the end can only come from the
  // reopen, not from the insert of the game.
  sqlite_shell(path, insert_game("a", "{}") +
                         "DELETE FROM explorer_queue;INSERT INTO explorer_games(game_id,revision,"
                         "status,result) VALUES('a',1,'ready','*');UPDATE explorer_state SET "
                         "version=2,generation=10;");
  ASSERT_TRUE(archive_service::open_archive_database(path));
  EXPECT_EQ(sqlite_shell(path, "SELECT version,generation FROM explorer_state"), "1|11");
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM explorer_games"), "0");
  EXPECT_EQ(sqlite_shell(path, "SELECT game_id FROM explorer_queue"), "a");
}

TEST(ArchiveStats, CountsCategoriesAndFavoritesFromTheirIndexes) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  auto handle = archive_service::open_archive_database(path);
  ASSERT_TRUE(handle);
  // Favorites count JSON true and the number 1 alike, but not false or a missing flag, so b and d
  // give 2. The four games each fall in a different category bucket, and the stored category "odd"
  // is not a key of the result.
  sqlite_shell(
      path,
      insert_game("a",
                  R"({"record":{"category":"training"},"metadata":{"Event":"Lichess puzzle"}})") +
          insert_game("b", R"({"record":{"category":"odd","favorite":true}})") +
          insert_game("c", R"({"record":{"category":"mine","favorite":false}})") +
          insert_game("d", R"({"metadata":{"TrainingProfileId":"x"},"record":{"favorite":1}})"));
  // EXPLAIN QUERY PLAN must name the matching index for each statistic, showing that the counts
  // are read through their indexes.
  for (const std::string& sql : {category_count_sql(), std::string(kFavoriteCountSql)}) {
    const std::string plan = sqlite_shell(path, "EXPLAIN QUERY PLAN " + sql);
    EXPECT_NE(
        plan.find(sql == kFavoriteCountSql ? "archive_stats_favorites" : "archive_stats_category"),
        std::string::npos)
        << plan;
  }
  // The statistics are read through the handle's own connection, held under its lock for the call.
  auto locked = handle->connection->lock();
  ASSERT_TRUE(locked);
  auto stats = archive_stats(locked->connection());
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["games"], 4);
  EXPECT_EQ((*stats)["favorites"], 2);
  EXPECT_EQ((*stats)["categories"],
            nlohmann::json({{"imported", 1}, {"mine", 1}, {"puzzles", 1}, {"training", 1}}));
  EXPECT_EQ((*stats)["schema_version"], 4);
  const auto& s = *stats;
  // The total is the exact sum of the main file, the write-ahead log and its shared-memory index.
  EXPECT_EQ(s["total_bytes"].get<std::uint64_t>(),
            s["database_bytes"].get<std::uint64_t>() + s["wal_bytes"].get<std::uint64_t>() +
                s["shared_memory_bytes"].get<std::uint64_t>());
  // database_bytes is the main file's size on disk, read after all the writes above.
  EXPECT_EQ(s["database_bytes"].get<std::uint64_t>(), std::filesystem::file_size(path));
}

}  // namespace
}  // namespace pellucor::archive
