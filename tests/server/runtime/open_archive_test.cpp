// open_archive against real database files: creation, refusals that leave the file unchanged,
// the pre-migration copy and the migration of old versions made with the sqlite3 shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "archive/schema.hpp"
#include "platform/descriptors.hpp"
#include "runtime/archive_jobs.hpp"
#include "server/archive/archive_test_support.hpp"
#include "support/process.hpp"

namespace pellucor::runtime {
namespace {

using test::sqlite_shell;
using test::TempDir;

// A version-2 archive for the shell to build, with one game, g1, so the migration has a row to
// queue and the copy has a row to check.
constexpr const char* kVersion2Schema =
    "CREATE TABLE games(id TEXT PRIMARY KEY,revision INTEGER NOT NULL,created_at INTEGER NOT "
    "NULL,updated_at INTEGER NOT NULL,document TEXT NOT NULL,fingerprint TEXT NOT NULL UNIQUE);"
    "CREATE TABLE collections(id TEXT PRIMARY KEY,name TEXT NOT NULL,revision INTEGER NOT NULL);"
    "CREATE TABLE memberships(collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE "
    "CASCADE,game_id TEXT NOT NULL REFERENCES games(id) ON DELETE CASCADE,PRIMARY "
    "KEY(collection_id,game_id));CREATE INDEX membership_games ON memberships(game_id);"
    "INSERT INTO games VALUES('g1',1,5,5,'{}','f1');PRAGMA user_version=2;";

// Lists the folder's own entries, not those of subfolders, whose names start with "archive.pre-v";
// the directory order is unspecified, so callers check the count or the single entry.
std::vector<std::filesystem::path> pre_migration_copies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("archive.pre-v")) found.push_back(entry);
  }
  return found;
}

TEST(OpenArchive, CreatesVersionFourWithEverySchemaObject) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  {
    // The handle lives only in this block, so it is destroyed before the shell reads the file.
    auto handle = open_archive(path);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->permits->available(), archive::kArchivePermits);
    EXPECT_EQ(handle->request_count->load(), 0u);
  }
  EXPECT_EQ(sqlite_shell(path, "PRAGMA user_version"), "4");
  EXPECT_EQ(sqlite_shell(path, "PRAGMA journal_mode"), "wal");
  // 500 rows running from A00 to E99: five letters with 100 codes each gives 5 × 100 = 500.
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM eco_openings"), "500");
  EXPECT_EQ(sqlite_shell(path, "SELECT min(eco)||max(eco) FROM eco_openings"), "A00E99");
  const std::string objects = sqlite_shell(
      path,
      "SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE name NOT "
      "LIKE 'sqlite_%' ORDER BY name)");
  for (const char* name : {"games",
                           "collections",
                           "memberships",
                           "membership_games",
                           "analysis_runs",
                           "analysis_runs_recent",
                           "game_payloads",
                           "eco_openings",
                           "archive_stats_category",
                           "archive_stats_favorites",
                           "explorer_state",
                           "explorer_games",
                           "explorer_positions",
                           "explorer_queue",
                           "explorer_progress",
                           "explorer_lookup",
                           "explorer_status_counts",
                           "explorer_game_revision",
                           "explorer_game_insert",
                           "explorer_collection_delete",
                           "explorer_progress_game_delete_before",
                           "explorer_progress_row_update_after"}) {
    // Padding the list and each name with spaces matches whole names only: " games " is not found
    // inside " explorer_games ", nor " analysis_runs " inside " analysis_runs_recent ".
    EXPECT_NE((" " + objects + " ").find(std::string(" ") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(sqlite_shell(path, "SELECT id,version,generation FROM explorer_state"), "1|1|1");
  EXPECT_EQ(sqlite_shell(path, "SELECT * FROM explorer_progress"), "1|0|0|0|0|0");
  // Nothing was migrated, so no pre-migration copy is made.
  EXPECT_TRUE(pre_migration_copies(dir.path()).empty());
}

TEST(OpenArchive, ReopeningChangesNothingAndKeepsStoredDescriptions) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  ASSERT_TRUE(open_archive(path));
  // A description the user changed must survive the reopen, so existing rows are not overwritten;
  // the count still being 500 shows no rows were added twice.
  sqlite_shell(path, "UPDATE eco_openings SET description='Mine' WHERE eco='C00'");
  const std::string schema_before = sqlite_shell(path, "SELECT sql FROM sqlite_master");
  ASSERT_TRUE(open_archive(path));
  EXPECT_EQ(sqlite_shell(path, "SELECT description FROM eco_openings WHERE eco='C00'"), "Mine");
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM eco_openings"), "500");
  // The whole schema text is compared, so any object that was added, dropped or altered fails the
  // test.
  EXPECT_EQ(sqlite_shell(path, "SELECT sql FROM sqlite_master"), schema_before);
  EXPECT_EQ(sqlite_shell(path, "SELECT generation FROM explorer_state"), "1");
}

// A case for the refusal test: its trace name, the SQL that builds the file, and the error
// open_archive must return.
struct Refusal {
  const char* name;
  const char* sql;
  std::string_view message;
};

TEST(OpenArchive, RefusesNewerAndForeignDatabasesLeavingThemUnchanged) {
  // "newer" says it is version 5, above the 4 this code creates; "foreign" has no games table and
  // keeps the default user_version.
  const Refusal cases[] = {
      {"newer", "CREATE TABLE games(x);PRAGMA user_version=5;", archive::kArchiveNewer},
      {"foreign", "CREATE TABLE notes(body TEXT);INSERT INTO notes VALUES('keep');",
       archive::kArchiveUnrecognized},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("archive");
    const auto path = dir / "archive.sqlite3";
    sqlite_shell(path, c.sql);
    // The bytes are read before the open and compared after it, which shows the refusal wrote
    // nothing.
    const std::string before = test::file_bytes(path);
    auto handle = open_archive(path);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), c.message);
    EXPECT_EQ(test::file_bytes(path), before);
    EXPECT_TRUE(pre_migration_copies(dir.path()).empty());
  }
}

TEST(OpenArchive, RefusesSymlinkedPath) {
  TempDir dir("archive");
  const auto real = dir / "real.sqlite3";
  // The target is a valid archive, so the only reason for the refusal is the link itself.
  ASSERT_TRUE(open_archive(real));
  const std::string before = test::file_bytes(real);
  const auto link = dir / "archive.sqlite3";
  std::filesystem::create_symlink(real, link);
  auto handle = open_archive(link);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), archive::kArchiveSymlink);
  EXPECT_EQ(test::file_bytes(real), before);

  // Nor is anything but a regular file taken for a database.
  std::filesystem::create_directory(dir / "folder.sqlite3");
  ASSERT_EQ(::mkfifo((dir / "fifo.sqlite3").c_str(), 0600), 0);
  // A directory and a FIFO, each named like a database, are refused with the same error.
  for (const auto& path : {dir / "folder.sqlite3", dir / "fifo.sqlite3"}) {
    auto refused = open_archive(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), archive::kArchiveNotRegularFile) << path;
  }
}

TEST(OpenArchive, MigratesVersionTwoAfterCopyingIt) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  sqlite_shell(path, kVersion2Schema);
  ASSERT_TRUE(open_archive(path));
  EXPECT_EQ(sqlite_shell(path, "PRAGMA user_version"), "4");
  // The migration adds analysis_runs empty.
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM analysis_runs"), "0");
  // The existing game is queued for the explorer and counted.
  EXPECT_EQ(sqlite_shell(path, "SELECT total,pending FROM explorer_progress"), "1|1");
  const auto copies = pre_migration_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string name = copies[0].filename().string();
  EXPECT_TRUE(name.starts_with("archive.pre-v2-")) << name;
  EXPECT_TRUE(name.ends_with(".sqlite3")) << name;
  // The name has exactly 32 characters between "archive.pre-v2-" and ".sqlite3": 23 + 32 = 55.
  EXPECT_EQ(name.size(), std::string("archive.pre-v2-.sqlite3").size() + 32);
  // The copy keeps the state from before the migration: version 2 and the game g1.
  EXPECT_EQ(sqlite_shell(copies[0], "PRAGMA user_version"), "2");
  EXPECT_EQ(sqlite_shell(copies[0], "SELECT id FROM games"), "g1");
}

TEST(OpenArchive, FailedMigrationRollsBackAndKeepsCopy) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  // Version 1 whose games table lacks the fingerprint column: the probe fails.
  sqlite_shell(path,
               "CREATE TABLE games(id TEXT PRIMARY KEY,revision INTEGER NOT NULL,created_at "
               "INTEGER NOT NULL,updated_at INTEGER NOT NULL,document TEXT NOT NULL);CREATE TABLE "
               "collections(id TEXT PRIMARY KEY,name TEXT NOT NULL,revision INTEGER NOT NULL);"
               "PRAGMA user_version=1;");
  auto handle = open_archive(path);
  ASSERT_FALSE(handle);
  // The error names the missing column, and the checks below show the migration's changes rolled
  // back: still version 1, no memberships table, and the copy kept.
  EXPECT_NE(handle.error().find("fingerprint"), std::string::npos) << handle.error();
  EXPECT_EQ(sqlite_shell(path, "PRAGMA user_version"), "1");
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM sqlite_master WHERE name='memberships'"), "0");
  EXPECT_EQ(pre_migration_copies(dir.path()).size(), 1u);
}

// SQLite opens its files (the database, its log and the log's index) through the process's
// relief for a descriptor shortage. In a child of the test whose descriptor table is full.
TEST(OpenArchive, OpensAfterReliefWhenDescriptorsRunOut) {
  TempDir dir("archive");
  const auto path = dir / "archive.sqlite3";
  ASSERT_TRUE(open_archive(path));  // created while descriptors are plentiful
  // Exit codes from the child: kSetUp means the descriptor table could not be filled, which is
  // reported apart from a failed open.
  enum : int { kOk, kSetUp, kNotOpened };
  const int result = test::in_child_process([&] {
    std::vector<int> held = test::fill_descriptor_table();
    if (held.empty()) return int{kSetUp};
    // Closes what it chooses before it returns, so nothing waits for it.
    const platform::DescriptorRelief relief([&](std::size_t wanted) {
      return test::release_descriptors(held, wanted);
    });
    // The child's exit code reports whether the archive opened while every descriptor was taken.
    return open_archive(path) ? int{kOk} : int{kNotOpened};
  });
  EXPECT_EQ(result, kOk);
}

}  // namespace
}  // namespace pellucor::runtime
