// A backup of a large archive interrupted during "Copying database pages" in a running
// pellucor-server: a shutdown (signal or route) ends the run, the drain waits for it within the
// deadline, and neither a backup file nor its partial file is left while the live archive stays
// as it was; a SIGKILL leaves nothing under a backup name, and the next backup completes and
// removes the partial file left behind; a restore stopped the same way leaves the live archive
// empty and the backup file untouched. A shutdown during "Validating backup" of an archive
// whose integrity check takes many seconds ends within a short deadline and leaves no file.
//
// Once the service stops, the guard answers every request with 503, so the run's final
// "Backup or restore stopped before completion" is not readable over HTTP; the in-process copy
// tests read it. What shows here is what the drain guarantees: the partial file is removed (by
// the run, before its final status) before the service writes `stopped`.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "server/backups/backup_client.hpp"
#include "support/events.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test::backups {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPaddingMegabytes = 96;
constexpr int kDeadlineSeconds = 2;

bool passes_backup_name_rule(const std::string& name) {
  return name.starts_with("pellucor-") && name.ends_with(".sqlite3") &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
         });
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += name + " ";
  return out;
}

class BackupStops : public ::testing::Test {
 protected:
  // One data directory with a large archive per test binary; each test works on a copy.
  static void SetUpTestSuite() {
    template_ = new TempDir("backup-stops-template");
    const fs::path data = template_->path() / "data";
    fs::create_directories(data);
    ASSERT_TRUE(prepare_data_directory(data, [](json& config) {
      config["limits"]["requests_per_minute"] = 10000;
      config["limits"]["archive_reads_per_minute"] = 10000;
      config["automatic_import"] = false;
    }));
    {
      // The service creates the archive with its schema; padding goes in once it has stopped.
      ServerOptions options;
      options.args = {"serve", "--data-dir", data.string()};
      std::string error;
      auto server = RunningServer::start(options, &error);
      ASSERT_NE(server, nullptr) << error;
      ASSERT_EQ(server->stop(SIGTERM).exit_code, 0);
    }
    fs::copy(data, template_->path() / "empty", fs::copy_options::recursive);
    pad_archive(data / "archive" / "archive.sqlite3", kPaddingMegabytes);
  }
  static void TearDownTestSuite() {
    delete template_;
    template_ = nullptr;
  }

  void SetUp() override { copy_template_and_start("data"); }

  // `which` is "data" (the large archive) or "empty" (the same service before the padding).
  void copy_template_and_start(const char* which) {
    ASSERT_NE(template_, nullptr);
    server_.reset();
    fs::remove_all(data());
    fs::copy(template_->path() / which, data(), fs::copy_options::recursive);
    start();
  }

  void start() {
    ServerOptions options;
    options.args = {"serve", "--data-dir", data().string()};
    std::string error;
    server_ = RunningServer::start(options, &error);
    ASSERT_NE(server_, nullptr) << error;
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path archive_file() const { return data() / "archive" / "archive.sqlite3"; }
  fs::path backup_folder() const { return data() / "archive" / "backups"; }

  // Starts a run and waits until its job copies pages; false when it never showed.
  bool start_and_wait_for_copy(const std::string& body = R"({"action":"backup"})") {
    const Client client(*server_);
    const auto started = client.post(kBackupsRoute, body);
    EXPECT_EQ(started.status, 200) << started.body;
    // Asked without a pause, so that the copy is seen while it runs.
    nlohmann::json job;
    const bool settled = wait_until(
        [&] {
          job = client.get_json(kBackupsRoute)["job"];
          return job["phase"] == "Copying database pages" || job["state"] != "running";
        },
        kWaitDeadline, std::chrono::milliseconds(0));
    if (!settled) {
      ADD_FAILURE() << "the copy did not begin";
      return false;
    }
    if (job["phase"] == "Copying database pages") return true;
    ADD_FAILURE() << "the copy was over before it showed: " << job.dump();
    return false;
  }

  static TempDir* template_;
  TempDir dir_{"backup-stops"};
  std::unique_ptr<RunningServer> server_;
};
TempDir* BackupStops::template_ = nullptr;

TEST_F(BackupStops, ShutdownDuringTheCopyLeavesNoFileAndTheDrainWaitsForTheRun) {
  struct Way {
    const char* name;
    bool by_route;
  };
  for (const Way way : {Way{"SIGTERM", false}, Way{"shutdown route", true}}) {
    SCOPED_TRACE(way.name);
    if (!server_) copy_template_and_start("data");
    const std::string before = content_digest(archive_file());
    ASSERT_TRUE(start_and_wait_for_copy());
    ProcessResult result;
    if (way.by_route) {
      const auto answer = Client(*server_).post("/api/v1/shutdown", "");
      EXPECT_EQ(answer.status, 202) << answer.body;
      auto ended = server_->wait_for_exit();
      ASSERT_TRUE(ended);
      result = *ended;
    } else {
      result = server_->stop(SIGTERM, std::chrono::seconds(30));
    }
    server_.reset();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto events = event_names(result.out);
    const auto started = std::find(events.begin(), events.end(), "shutdown_started");
    ASSERT_NE(started, events.end()) << result.out;
    EXPECT_EQ(std::find(events.begin(), events.end(), "shutdown_deadline"), events.end())
        << result.out;
    EXPECT_EQ(events.back(), "stopped");
    EXPECT_TRUE(entry_names(backup_folder()).empty()) << joined(entry_names(backup_folder()));
    EXPECT_EQ(content_digest(archive_file()), before);
  }
}

TEST_F(BackupStops, KillDuringTheCopyLeavesNoBackupAndTheNextBackupCompletes) {
  const std::string before = content_digest(archive_file());
  ASSERT_TRUE(start_and_wait_for_copy());
  const auto killed = server_->stop(SIGKILL);
  EXPECT_EQ(killed.term_signal, SIGKILL);
  server_.reset();

  // The partial file stays behind under its hidden name; nothing carries a backup name.
  const auto left = entry_names(backup_folder());
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& name) {
    return name.ends_with(".partial");
  })) << joined(left);
  for (const auto& name : left) {
    EXPECT_FALSE(passes_backup_name_rule(name)) << name;
  }
  EXPECT_EQ(content_digest(archive_file()), before);

  start();
  const Client client(*server_);
  EXPECT_TRUE(client.get_json(kBackupsRoute)["files"].empty());
  const auto listing = client.run(R"({"action":"backup"})");
  ASSERT_EQ(listing["job"]["state"], "complete") << listing.dump();
  ASSERT_EQ(listing["files"].size(), 1u);
  const std::string name = listing["job"]["file"];
  EXPECT_EQ(listing["files"][0]["name"], name);
  const fs::path file = backup_folder() / name;
  EXPECT_EQ(sqlite_shell(file, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite_shell(file, "SELECT count(*) FROM backup_test_padding;"),
            std::to_string(kPaddingMegabytes * 256) + "\n");
  // The killed run's partial file went before the new backup began.
  EXPECT_EQ(entry_names(backup_folder()), std::vector<std::string>{name});
}

TEST_F(BackupStops, ShutdownDuringARestoreCopyLeavesTheArchiveEmpty) {
  // The large archive, switched to the rollback journal, is a valid backup file.
  copy_template_and_start("empty");
  server_.reset();
  const std::string name = "pellucor-1-0123456789abcdef.sqlite3";
  fs::create_directories(backup_folder());
  const fs::path file = backup_folder() / name;
  fs::copy_file(template_->path() / "data" / "archive" / "archive.sqlite3", file);
  EXPECT_EQ(sqlite_shell(file, "PRAGMA journal_mode=DELETE;"), "delete\n");
  const std::string file_digest = content_digest(file);
  start();
  const std::string before = content_digest(archive_file());

  ASSERT_TRUE(start_and_wait_for_copy(R"({"action":"restore","file":")" + name + R"("})"));
  const auto result = server_->stop(SIGTERM, std::chrono::seconds(30));
  server_.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto events = event_names(result.out);
  EXPECT_EQ(std::find(events.begin(), events.end(), "shutdown_deadline"), events.end())
      << result.out;
  EXPECT_EQ(content_digest(archive_file()), before);
  EXPECT_EQ(sqlite_shell(archive_file(),
                         "SELECT count(*) FROM sqlite_master WHERE "
                         "name='backup_test_padding';"),
            "0\n");
  EXPECT_EQ(content_digest(file), file_digest);
  EXPECT_EQ(entry_names(backup_folder()), std::vector<std::string>{name});
}

TEST(BackupStopDuringValidation, ShutdownEndsTheRunWithinTheDeadlineAndLeavesNoFile) {
  TempDir dir{"backup-validation-stop"};
  const fs::path data = dir / "data";
  fs::create_directories(data);
  ASSERT_TRUE(prepare_data_directory(data, [](json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["limits"]["archive_reads_per_minute"] = 10000;
    config["limits"]["shutdown_timeout_seconds"] = kDeadlineSeconds;
    config["automatic_import"] = false;
  }));
  ServerOptions options;
  options.args = {"serve", "--data-dir", data.string()};
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_NE(server, nullptr) << error;
  ASSERT_EQ(server->stop(SIGTERM).exit_code, 0);
  server.reset();
  // Two million rows under three indexes: a copy of about a second, an integrity check of many
  // (every row is looked up in every index), far past the deadline.
  (void)sqlite_shell(data / "archive" / "archive.sqlite3",
                     "CREATE TABLE backup_test_rows(a INTEGER, b INTEGER, c INTEGER); WITH "
                     "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000000) "
                     "INSERT INTO backup_test_rows SELECT i, (i*7919)%1000003, i%977 FROM n; "
                     "CREATE INDEX backup_test_a ON backup_test_rows(a); CREATE INDEX "
                     "backup_test_b ON backup_test_rows(b); CREATE INDEX backup_test_c ON "
                     "backup_test_rows(c,a);");

  server = RunningServer::start(options, &error);
  ASSERT_NE(server, nullptr) << error;
  const Client client(*server);
  const auto started = client.post(kBackupsRoute, R"({"action":"backup"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool validating = false;
  while (!validating && std::chrono::steady_clock::now() < deadline) {
    const auto job = client.get_json(kBackupsRoute)["job"];
    validating = job["phase"] == "Validating backup" && job["state"] == "running";
    if (job["state"] != "running") break;
    if (!validating) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(validating) << "the run was not seen validating";

  const auto result = server->stop(SIGTERM, std::chrono::seconds(60));
  server.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto events = event_names(result.out);
  EXPECT_EQ(std::find(events.begin(), events.end(), "shutdown_deadline"), events.end())
      << result.out;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "stopped");
  const fs::path folder = data / "archive" / "backups";
  EXPECT_TRUE(entry_names(folder).empty()) << joined(entry_names(folder));
}

}  // namespace
}  // namespace pellucor::test::backups
