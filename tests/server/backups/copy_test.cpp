// The online copy and the backup validation on real SQLite files: the progress after each step
// of 1024 pages, a stopped copy that leaves the destination as it was, a stop during the
// validation, the validation refusals and the backup file name rule.
#include "backups/copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "archive/handle.hpp"
#include "archive/sqlite.hpp"
#include "archive_service/read_models.hpp"
#include "backups/run.hpp"
#include "backups/state.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::backups {
namespace {

namespace fs = std::filesystem;

archive::Connection open_file(const fs::path& path) {
  auto connection = archive::Connection::open(path, archive::OpenMode::read_write_create);
  EXPECT_TRUE(connection);
  return std::move(*connection);
}

BackupState test_state() {
  return BackupState{std::make_shared<BackupFolder>(), std::make_shared<BackupStatusCell>(),
                     nullptr};
}

// A source of exactly `pages` pages of 4096 bytes. Its rows go in one transaction: committed one
// by one, each insert syncs the file, and the fixture took about a minute.
archive::Connection source_of_pages(const fs::path& path, int pages) {
  auto source = open_file(path);
  EXPECT_TRUE(source.execute("PRAGMA page_size=4096; CREATE TABLE t(x BLOB);"));
  {
    auto transaction = archive::Transaction::begin(source);
    EXPECT_TRUE(transaction);
    while (*source.query_int("PRAGMA page_count") < pages) {
      EXPECT_TRUE(source.execute("INSERT INTO t VALUES(zeroblob(3000))"));
    }
    EXPECT_TRUE(transaction && transaction->commit());
  }
  EXPECT_EQ(*source.query_int("PRAGMA page_count"), pages);
  return source;
}

TEST(BackupCopy, ProgressIsAFloatPerStepAndStopLeavesDestination) {
  test::TempDir dir{"backups-copy"};
  auto source = source_of_pages(dir / "source.sqlite3", 2048);
  auto destination = open_file(dir / "destination.sqlite3");
  ASSERT_TRUE(destination.execute("CREATE TABLE kept(y); INSERT INTO kept VALUES(7);"));
  auto state = test_state();

  // Stopped before the first step: nothing copied.
  auto stopped = copy_database(source, destination, state, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kCopyStopped);
  EXPECT_EQ(*destination.query_int("SELECT y FROM kept"), 7);

  std::vector<std::string> seen;
  const StopCheck record = [&] {
    seen.push_back(status_json_text(status_snapshot(state)));
    return false;
  };
  ASSERT_TRUE(copy_database(source, destination, state, record));
  seen.push_back(status_json_text(status_snapshot(state)));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], R"({"percent":50.0,"phase":"Copying database pages","state":"idle"})");
  EXPECT_EQ(seen[2], R"({"percent":99.0,"phase":"Copying database pages","state":"idle"})");
  EXPECT_EQ(*destination.query_int("SELECT count(*) FROM t"),
            *source.query_int("SELECT count(*) FROM t"));
}

// A stop seen between two steps: the destination keeps its content, and a backup run removes
// its partial file, so nothing is left under any name.
TEST(BackupCopy, StopHalfWay) {
  test::TempDir dir{"backups-stop"};
  auto source = source_of_pages(dir / "source.sqlite3", 2048);
  auto destination = open_file(dir / "destination.sqlite3");
  ASSERT_TRUE(destination.execute("CREATE TABLE kept(y); INSERT INTO kept VALUES(7);"));
  auto state = test_state();
  int checks = 0;
  const StopCheck after_one_step = [&] { return ++checks > 1; };
  auto stopped = copy_database(source, destination, state, after_one_step);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kCopyStopped);
  EXPECT_EQ(*destination.query_int("SELECT y FROM kept"), 7);
  EXPECT_FALSE(destination.prepare("SELECT * FROM t"));

  state.folder->folder = dir / "backups";
  checks = 0;
  auto run = run_backup_or_restore(source, state, Request{"backup", ""}, after_one_step);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, kCopyStopped);
  EXPECT_TRUE(fs::is_empty(dir / "backups"));
}

// A stop while the copy is being validated ends the run as stopped and removes its partial file.
TEST(BackupCopy, StopDuringValidation) {
  test::TempDir dir{"backups-validation-stop"};
  auto opened = archive_service::open_archive_database(dir / "archive.sqlite3");
  ASSERT_TRUE(opened) << opened.error().message;
  auto state = test_state();
  state.folder->folder = dir / "backups";
  // The validation's first look at the stop sees none; the stop comes while it runs.
  std::atomic<int> looks_while_validating = 0;
  const StopCheck stop_while_validating = [&] {
    if (status_snapshot(state).phase != kPhaseValidating) return false;
    return ++looks_while_validating > 1;
  };
  auto lock = opened->connection->lock();
  ASSERT_TRUE(lock);
  auto run = run_backup_or_restore(lock->connection(), state, Request{"backup", ""},
                                   stop_while_validating);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, errors::kBackupFailed);
  EXPECT_EQ(run.error().message, kCopyStopped);
  EXPECT_EQ(status_snapshot(state).phase, kPhaseValidating);
  EXPECT_TRUE(fs::is_empty(dir / "backups"));
}

TEST(BackupCopy, ValidationRefusals) {
  test::TempDir dir{"backups-validate"};
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  const std::string schema =
      "CREATE TABLE games(id TEXT PRIMARY KEY, revision INTEGER, document TEXT);"
      "CREATE TABLE collections(id TEXT PRIMARY KEY, name TEXT);"
      "CREATE TABLE memberships(collection_id TEXT REFERENCES collections(id), game_id TEXT "
      "REFERENCES games(id));"
      "CREATE TABLE analysis_runs(game_id TEXT, id TEXT, metadata TEXT, payload TEXT);";
  const std::string v4 = schema + "PRAGMA user_version=4;";
  const Case cases[] = {
      {"v3", "PRAGMA user_version=3;", "Backup schema is incompatible with this Ostrabine version"},
      {"refs", "INSERT INTO memberships VALUES('c','g');", "Backup contains invalid references"},
      {"trigger", "CREATE TRIGGER evil AFTER INSERT ON games BEGIN SELECT 1; END;",
       "Unsupported archive snapshot schema; no changes made"},
      {"no-runs", "DROP TABLE analysis_runs;",
       "Archive operation failed; no partial transaction was committed"},
  };
  for (const auto& c : cases) {
    auto connection = open_file(dir / (std::string(c.name) + ".sqlite3"));
    ASSERT_TRUE(connection.execute(v4 + c.sql)) << c.name;
    auto valid = validate_backup_database(connection);
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error().message, c.message) << c.name;
  }
  auto good = open_file(dir / "good.sqlite3");
  ASSERT_TRUE(good.execute(v4));
  EXPECT_TRUE(validate_backup_database(good));
}

TEST(BackupNames, Rule) {
  const std::string max_name = "pellucor-" + std::string(159 - 17, 'a') + ".sqlite3";
  struct Case {
    std::string name;
    bool passes;
  };
  const Case cases[] = {
      {"pellucor-.sqlite3", true},
      {max_name, true},
      {"pellucor-a" + max_name.substr(9), false},
      {"Pellucor-1.sqlite3", false},
      {"pellucor-1.SQLITE3", false},
      {"pellucor-1.sqlite3 ", false},
      {"dir/pellucor-1.sqlite3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_backup_file_name(c.name), c.passes) << c.name;
}

}  // namespace
}  // namespace pellucor::backups
