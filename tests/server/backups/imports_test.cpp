// Backups beside the automatic import, against a running pellucor-server: a backup asked for
// while an import batch holds the import permit is refused and the import goes on to its end;
// while the job is in progress (its folder in ".processing"), a restore is refused also between
// batches, when the import permit is free and a backup is admitted, since the job's next batch
// would land in the restored archive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server/backups/backup_client.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test::backups {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWaitForImports = "Wait for imports to finish before backup or restore";
constexpr int kCopies = 100;  // 10,000 games: some seconds of import

// Polls the import progress until `done` holds; the last progress, or null after the time-out.
template <typename Done>
json wait_for_import(const Client& client, Done done,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  json progress;
  if (wait_until(
          [&] {
            progress = client.get_json(kImportProgressRoute);
            return progress.is_null() || done(progress);
          },
          std::chrono::seconds(120), poll)) {
    return progress;
  }
  ADD_FAILURE() << "the import did not reach the expected state";
  return {};
}

TEST(BackupsBesideImports, BackupRefusedDuringABatchRestoreRefusedWhileTheJobRuns) {
  auto server = start_unthrottled_service();
  ASSERT_NE(server, nullptr);
  const Client client(*server);

  // Written beside the folder and moved in whole, so the queue never sees it half written.
  const fs::path staged = server->data_directory() / "games.pgn";
  write_file(staged, many_distinct_games(kCopies));
  fs::rename(staged, server->data_directory() / "Import" / "games.pgn");

  // A batch runs once the games have been counted and the phase says so.
  auto progress = wait_for_import(client, [](const json& p) {
    return p["active"] == true && !p["total_games"].is_null() && p["phase"] == "importing";
  });
  ASSERT_FALSE(progress.is_null());
  ASSERT_EQ(progress["total_games"], kCopies * 100) << progress.dump();

  // Batches follow each other closely, so the first try almost always meets one; a start that
  // falls between two batches is admitted, and then the next try is due.
  bool refused = false;
  bool admitted_between = false;
  for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
    const auto answer = client.post(kBackupsRoute, R"({"action":"backup"})");
    if (answer.status == 409) {
      EXPECT_EQ(answer.body, error_text("busy", kWaitForImports));
      refused = true;
    } else {
      ASSERT_EQ(answer.status, 200) << answer.body;
      admitted_between = true;
      EXPECT_EQ(client.wait_for_job()["job"]["state"], "complete");
    }
  }
  EXPECT_TRUE(refused);
  if (!admitted_between) {
    // The refusal left the status as it was.
    EXPECT_EQ(client.get_json(kBackupsRoute)["job"], json({{"state", "idle"}}));
  }

  // Between two batches the import permit is free (a backup is admitted then), yet the job is
  // still running: a restore is refused at every moment of the import.
  int restores_refused = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (client.get_json(kImportProgressRoute)["active"] != true) break;
    const auto restore =
        client.post(kBackupsRoute, R"({"action":"restore","file":"pellucor-x.sqlite3"})");
    if (restore.status == 409 && restore.body == error_text("busy", kWaitForImports)) {
      ++restores_refused;
    } else {
      ADD_FAILURE() << restore.status << " " << restore.body;
      (void)client.wait_for_job();
    }
    const auto backup = client.post(kBackupsRoute, R"({"action":"backup"})");
    if (backup.status == 200) {
      admitted_between = true;
      EXPECT_EQ(client.wait_for_job()["job"]["state"], "complete");
    } else {
      EXPECT_EQ(backup.body, error_text("busy", kWaitForImports));
    }
  }
  EXPECT_GT(restores_refused, 0);

  // The refused starts and the backups between batches cost the import nothing.
  progress = wait_for_import(
      client, [](const json& p) { return p["active"] == false; }, std::chrono::milliseconds(50));
  ASSERT_FALSE(progress.is_null()) << server->error_output();
  EXPECT_EQ(progress["phase"], "complete") << progress.dump();
  EXPECT_EQ(progress["stats"]["imported"], kCopies * 100) << progress.dump();
  EXPECT_EQ(progress["stats"]["failed"], 0);
  EXPECT_EQ(client.get_json("/api/v1/archive/library?limit=1")["total"], kCopies * 100);
}

}  // namespace
}  // namespace pellucor::test::backups
