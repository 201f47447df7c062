// snapshot_archive on real files: a validated copy into a new file, refusals that touch
// nothing, side files of SQLite neither left behind nor taken from a database they do not
// belong to, and a copy that fails halfway leaving nothing behind.
#include "archive/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "archive_service/read_models.hpp"
#include "archive_test_support.hpp"

namespace pellucor::archive {
namespace {

using pellucor::test::sqlite_shell;
using pellucor::test::TempDir;

void make_archive(const std::filesystem::path& path) {
  ASSERT_TRUE(archive_service::open_archive_database(path));
  sqlite_shell(path,
               "INSERT INTO games VALUES('g',1,0,0,'{}','fp');INSERT INTO collections "
               "VALUES('k','K',1);INSERT INTO memberships VALUES('k','g');");
}

TEST(Snapshot, CopiesAValidArchiveAndRefusesAnExistingDestination) {
  TempDir dir("snapshot");
  const auto source = dir / "archive.sqlite3";
  make_archive(source);
  const auto copy = dir / "copy.sqlite3";
  ASSERT_TRUE(snapshot_archive(source, copy, archive_service::archive_read_models()));
  EXPECT_EQ(sqlite_shell(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite_shell(copy, "SELECT id FROM games"), "g");
  EXPECT_EQ(sqlite_shell(copy, "PRAGMA user_version"), "4");

  const std::string before = pellucor::test::file_bytes(copy);
  auto again = snapshot_archive(source, copy, archive_service::archive_read_models());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kSnapshotPathsRefused);
  EXPECT_EQ(pellucor::test::file_bytes(copy), before);
}

TEST(Snapshot, RefusalsLeaveNoFile) {
  TempDir dir("snapshot");
  const auto archive = dir / "archive.sqlite3";
  make_archive(archive);
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& folder)> source;
    const char* side_file;  // created beside the destination, with content
    std::string expected;   // empty: any SQLite message
  };
  const Case cases[] = {
      {"version 0",
       [](const auto& f) {
         sqlite_shell(f / "plain.db", "CREATE TABLE t(x)");
         return f / "plain.db";
       },
       nullptr, std::string(kSnapshotUnsupportedSchema)},
      {"newer",
       [](const auto& f) {
         sqlite_shell(f / "newer.db", "PRAGMA user_version=5");
         return f / "newer.db";
       },
       nullptr, std::string(kSnapshotUnsupportedSchema)},
      {"symlinked source",
       [&](const auto& f) {
         std::filesystem::create_symlink(archive, f / "link.db");
         return f / "link.db";
       },
       nullptr, std::string(kSnapshotPathsRefused)},
      {"broken reference",
       [&](const auto& f) {
         std::filesystem::copy_file(archive, f / "broken.db");
         sqlite_shell(f / "broken.db", "INSERT INTO memberships VALUES('missing','g')");
         return f / "broken.db";
       },
       nullptr, std::string(kSnapshotForeignKeys)},
      {"unknown trigger",
       [&](const auto& f) {
         std::filesystem::copy_file(archive, f / "trigger.db");
         sqlite_shell(f / "trigger.db",
                      "CREATE TRIGGER sneaky AFTER INSERT ON games BEGIN DELETE FROM "
                      "collections; END;");
         return f / "trigger.db";
       },
       nullptr, std::string(kSnapshotUnsupportedSchema)},
      {"missing column",
       [](const auto& f) {
         sqlite_shell(f / "old.db",
                      "CREATE TABLE games(id TEXT);CREATE TABLE collections(id TEXT,name "
                      "TEXT,revision INTEGER);PRAGMA user_version=1;");
         return f / "old.db";
       },
       nullptr, ""},
      {"log with frames at destination", [&](const auto&) { return archive; }, "-wal",
       std::string(kSnapshotPathsRefused)},
      {"journal with content at destination", [&](const auto&) { return archive; }, "-journal",
       std::string(kSnapshotPathsRefused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sources("snapshot-source");
    TempDir target("snapshot-target");
    const auto source = c.source(sources.path());
    const auto destination = target / "restored.sqlite3";
    if (c.side_file != nullptr)
      test::write_file(target / (std::string("restored.sqlite3") + c.side_file), "content");
    const auto before = test::entry_names(target.path());
    auto result = snapshot_archive(source, destination, archive_service::archive_read_models());
    ASSERT_FALSE(result);
    if (!c.expected.empty()) {
      EXPECT_EQ(result.error(), c.expected);
    }
    EXPECT_EQ(test::entry_names(target.path()), before);
  }
}

// A WAL database is read through its log and the log's index, which SQLite creates when they
// are missing and a reader cannot remove: the copy takes them away again. Empty ones beside the
// destination are what a closed database leaves, and make way for the copy.
TEST(Snapshot, LeavesNoSideFileAndClearsEmptyOnesAtTheDestination) {
  TempDir sources("snapshot-source");
  const auto source = sources / "archive.sqlite3";
  make_archive(source);
  ASSERT_EQ(sqlite_shell(source, "PRAGMA journal_mode"), "wal");
  ASSERT_EQ(test::entry_names(sources.path()), std::vector<std::string>{"archive.sqlite3"});
  TempDir target("snapshot-target");
  const auto destination = target / "restored.sqlite3";
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    test::write_file(target / (std::string("restored.sqlite3") + suffix), "");
  }
  ASSERT_TRUE(snapshot_archive(source, destination, archive_service::archive_read_models()));
  EXPECT_EQ(test::entry_names(sources.path()), std::vector<std::string>{"archive.sqlite3"});
  EXPECT_EQ(test::entry_names(target.path()), std::vector<std::string>{"restored.sqlite3"});
  EXPECT_EQ(sqlite_shell(destination, "SELECT id FROM games"), "g");
}

// The log of a writer that ended without closing holds its last commit: the copy has it, and the
// log stays where it was.
TEST(Snapshot, ALogLeftByACrashIsPartOfTheCopy) {
  TempDir sources("snapshot-source");
  const auto source = sources / "archive.sqlite3";
  make_archive(source);
  const int written = test::in_child_process([&] {
    auto writer = Connection::open(source, OpenMode::read_write);
    if (!writer || !writer->execute("INSERT INTO collections VALUES('late','Late',1)")) return 1;
    ::_exit(0);  // no close, no checkpoint: the commit lives in the log only
  });
  ASSERT_EQ(written, 0);
  const auto log = sources / "archive.sqlite3-wal";
  ASSERT_TRUE(std::filesystem::exists(log));
  const auto log_size = std::filesystem::file_size(log);
  ASSERT_GT(log_size, 0u);

  TempDir target("snapshot-target");
  const auto copy = target / "copy.sqlite3";
  ASSERT_TRUE(snapshot_archive(source, copy, archive_service::archive_read_models()));
  EXPECT_EQ(sqlite_shell(copy, "SELECT id FROM collections ORDER BY id"), "k\nlate");
  EXPECT_EQ(std::filesystem::file_size(log), log_size);
}

TEST(Snapshot, CopyFailingHalfwayLeavesNothing) {
  TempDir dir("snapshot");
  const auto source = dir / "archive.sqlite3";
  make_archive(source);
  pellucor::test::add_bulky_games(source, 300);
  ASSERT_GT(std::filesystem::file_size(source), 1'000'000u);
  TempDir target("snapshot-target");
  const auto destination = target / "copy.sqlite3";
  // A file-size limit binds every user, root included. The child ignores SIGXFSZ so writes past
  // the limit fail with EFBIG instead of ending the process.
  const int failed = test::in_child_process([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{400'000, 400'000};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = snapshot_archive(source, destination, archive_service::archive_read_models());
    return result ? 0 : 3;
  });
  EXPECT_EQ(failed, 3);
  EXPECT_TRUE(test::entry_names(target.path()).empty());
}

}  // namespace
}  // namespace pellucor::archive
