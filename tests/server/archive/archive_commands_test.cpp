// The archive through the real executable: `serve` creates it and reports it, `archive-backup`
// and `archive-restore` copy it offline without leaving side files of SQLite, and a copy that
// fails halfway leaves nothing behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive_test_support.hpp"
#include "support/events.hpp"
#include "support/http.hpp"
#include "support/server.hpp"

namespace pellucor::test {
namespace {

// The archive exists once the service has opened it.
void serve_once(const std::string& data) {
  std::string error;
  ServerOptions options;
  options.args = {"serve", "--data-dir", data};
  auto server = RunningServer::start(options, &error);
  ASSERT_TRUE(server) << error;
  server->stop();
}

TEST(ArchiveCommands, ServeCreatesTheArchiveAndReportsItsSchema) {
  std::string error;
  auto server = RunningServer::start({}, &error);
  ASSERT_TRUE(server) << error;
  auto answer =
      http_get(server->port(), "/api/v1/capabilities", guarded_headers(server->owner_token()));
  ASSERT_EQ(answer.status, 200) << answer.error;
  const auto body = nlohmann::json::parse(answer.body);
  EXPECT_EQ(body["services"]["archive"], true);
  EXPECT_EQ(body["archive_schema_version"], 4);
  const auto path = server->data_directory() / "archive" / "archive.sqlite3";
  EXPECT_EQ(sqlite_shell(path, "PRAGMA user_version"), "4");
  EXPECT_EQ(sqlite_shell(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sqlite_shell(path, "SELECT count(*) FROM eco_openings"), "500");
  server->stop();
}

TEST(ArchiveCommands, StartupFailsOnANewerArchive) {
  TempDir dir("archive-serve");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  std::filesystem::create_directories(dir / "archive");
  const auto path = dir / "archive" / "archive.sqlite3";
  sqlite_shell(path, "PRAGMA user_version=7");
  const std::string before = file_bytes(path);
  auto result = run_server({"serve", "--data-dir", dir.path().string()});
  EXPECT_EQ(result.exit_code, 1);
  auto failed = find_event(result.out, "startup_failed");
  ASSERT_TRUE(failed) << result.out << result.err;
  EXPECT_NE(failed->raw.find("Archive schema is newer than this Ostrabine; database was not "
                             "changed"),
            std::string::npos)
      << failed->raw;
  EXPECT_EQ(file_bytes(path), before);
}

TEST(ArchiveCommands, BackupAndRestoreThroughTheCommandLine) {
  TempDir dir("archive-cmd");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  const auto data = dir.path().string();
  ASSERT_NO_FATAL_FAILURE(serve_once(data));
  const auto archive = dir / "archive" / "archive.sqlite3";
  TempDir out("archive-out");
  const auto backup = out / "backup.sqlite3";
  auto first = run_server({"archive-backup", "--data-dir", data, "--output", backup.string()});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto done = find_event(first.out, "archive_snapshot_complete");
  ASSERT_TRUE(done) << first.out;
  EXPECT_EQ(done->fields["action"], "archive-backup");
  EXPECT_EQ(sqlite_shell(backup, "SELECT count(*) FROM eco_openings"), "500");

  const std::string before = file_bytes(backup);
  auto second = run_server({"archive-backup", "--data-dir", data, "--output", backup.string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("Snapshot requires a real source and a new destination file"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(file_bytes(backup), before);

  // Restore only into a place with no archive, and no log with frames of another database.
  auto refused = run_server({"archive-restore", "--data-dir", data, "--input", backup.string()});
  EXPECT_EQ(refused.exit_code, 1);
  std::filesystem::rename(archive, dir / "moved.sqlite3");
  write_file(dir / "archive" / "archive.sqlite3-wal", "frames of the moved database");
  auto side = run_server({"archive-restore", "--data-dir", data, "--input", backup.string()});
  EXPECT_EQ(side.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(archive));
  std::filesystem::remove(dir / "archive" / "archive.sqlite3-wal");
  auto restored = run_server({"archive-restore", "--data-dir", data, "--input", backup.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(find_event(restored.out, "archive_snapshot_complete")->fields["action"],
            "archive-restore");
  EXPECT_EQ(sqlite_shell(archive, "PRAGMA integrity_check"), "ok");
}

// The offline copies read their source as its only reader: no log or index of SQLite is left
// beside the archive or the backup, so moving the archive's database alone is enough to restore.
TEST(ArchiveCommands, OfflineCopiesLeaveNoSideFilesAndARestoreNeedsOnlyTheDatabaseMoved) {
  TempDir dir("archive-cmd");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  const auto data = dir.path().string();
  ASSERT_NO_FATAL_FAILURE(serve_once(data));
  const auto folder = dir / "archive";
  const std::vector<std::string> only_the_archive{"archive.sqlite3"};
  ASSERT_EQ(entry_names(folder), only_the_archive);
  TempDir out("archive-out");
  const auto backup = out / "backup.sqlite3";
  auto copied = run_server({"archive-backup", "--data-dir", data, "--output", backup.string()});
  ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err;
  EXPECT_EQ(entry_names(folder), only_the_archive);
  EXPECT_EQ(entry_names(out.path()), std::vector<std::string>{"backup.sqlite3"});

  std::filesystem::rename(folder / "archive.sqlite3", dir / "moved.sqlite3");
  auto restored = run_server({"archive-restore", "--data-dir", data, "--input", backup.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
  EXPECT_EQ(entry_names(folder), only_the_archive);
  EXPECT_EQ(entry_names(out.path()), std::vector<std::string>{"backup.sqlite3"});
  EXPECT_EQ(sqlite_shell(folder / "archive.sqlite3", "SELECT count(*) FROM eco_openings"), "500");
}

TEST(ArchiveCommands, BackupCutShortByAFileSizeLimitLeavesNothing) {
  TempDir dir("archive-cmd");
  ASSERT_TRUE(prepare_data_directory(dir.path()));
  const auto data = dir.path().string();
  ASSERT_NO_FATAL_FAILURE(serve_once(data));
  add_bulky_games(dir / "archive" / "archive.sqlite3", 300);
  TempDir out("archive-out");
  // `trap '' XFSZ` makes writes past the limit fail with EFBIG (an ignored signal stays ignored
  // across exec) instead of killing the process, so the service's own clean-up is what is seen.
  const std::string command = "trap '' XFSZ; exec /usr/bin/prlimit --fsize=400000 '" +
                              server_exe().string() + "' archive-backup --data-dir '" + data +
                              "' --output '" + (out / "backup.sqlite3").string() + "'";
  auto result = run_process("/bin/sh", {"-c", command});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

}  // namespace
}  // namespace pellucor::test
