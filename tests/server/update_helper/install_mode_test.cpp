// The helper's Install mode with real services: the current build runs from an application
// folder, the helper swaps in the next build (or a release that fails its health check) and
// either leaves the new service running or restores the old one with the saved data.
#include "update_helper/install_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "installation.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "update_helper/release_manifest.hpp"
#include "update_helper/release_package.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
namespace uh = update_helper;

// Runs Install against Installation fixtures. Each test builds its own installation; only the
// signing keys are shared.
class InstallModeTest : public ::testing::Test {
 protected:
  // Keys are generated once per suite; SetUp checks they are usable before each test.
  static void SetUpTestSuite() {
    key_ = new SigningKey();
    other_key_ = new SigningKey();
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
  }
  void SetUp() override { ASSERT_TRUE(key_->ok() && other_key_->ok()); }

  // Runs Install while `service` runs, stopping the service once the helper says it may.
  static ProcessResult install_over(Installation& installation, RunningServer& service) {
    // The helper runs on another thread so this thread can watch for ready-to-stop and then stop
    // the service, the step the helper waits for.
    auto helper = std::async(std::launch::async, [&] { return installation.run_install(); });
    const auto marker = installation.work() / "ready-to-stop";
    // Polls every 50 ms. If the helper finishes without ever writing the marker, the service is
    // left running.
    while (helper.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (fs::exists(marker)) {
        (void)service.stop();
        break;
      }
    }
    // Blocks until the helper process has ended and returns its exit code and output.
    return helper.get();
  }

  // Returns the first data-folder entry whose name starts with kRecoveryFolderPrefix. It returns
  // an empty path when there is none, which callers test with empty().
  static fs::path recovery_folder(const Installation& installation) {
    for (const auto& entry : fs::directory_iterator(installation.data())) {
      if (entry.path().filename().string().starts_with(uh::kRecoveryFolderPrefix)) {
        return entry.path();
      }
    }
    return {};
  }

  // lstat judges a link by itself. Only the bits under 07777 are returned for comparison.
  static unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  static SigningKey* key_;
  static SigningKey* other_key_;
};

SigningKey* InstallModeTest::key_ = nullptr;
SigningKey* InstallModeTest::other_key_ = nullptr;

TEST_F(InstallModeTest, NextReleaseReplacesTheRunningOneAndKeepsTheData) {
  Installation installation(*key_);
  installation.stage_release(next_build_release(*key_));
  auto service = installation.start_service();
  ASSERT_NE(service, nullptr);
  // Config, owner token, archive contents and the old server binary are captured before the
  // install and compared byte for byte afterwards.
  const auto config = file_bytes(installation.config());
  const auto token = file_bytes(installation.data() / "owner-token");
  const auto archive = archive_dump(installation.archive());
  const auto old_server = file_bytes(installation.app() / "pellucor-server");
  // The request names the running service's pid, which is the process the helper waits to see
  // stopped.
  installation.write_request(service->pid());

  const auto result = install_over(installation, *service);
  ASSERT_EQ(result.exit_code, 0) << file_bytes(installation.work() / "error.txt");

  // After a successful install, the replaced application is kept under the work folder's previous
  // directory.
  const auto previous = installation.work() / "previous";
  EXPECT_EQ(file_bytes(installation.data() / "last-update.txt"),
            "Updated to 0.2.0. Previous application retained at " + previous.string());
  EXPECT_EQ(file_bytes(previous / "pellucor-server"), old_server);
  EXPECT_EQ(file_bytes(installation.app() / "pellucor-server"),
            file_bytes(PELLUCOR_TESTHOOKS_NEXT_EXE));
  // startup-pending is gone after success; the rollback test below expects it to remain.
  EXPECT_FALSE(fs::exists(installation.work() / "startup-pending"));
  // The marker the install_over loop watched for holds the exact kReadyToStopText.
  EXPECT_EQ(file_bytes(installation.work() / "ready-to-stop"), uh::kReadyToStopText);

  // The new release serves at the same address, with clients let in.
  ASSERT_TRUE(wait_until_ready(installation.port()));
  // The owner headers come from the data folder's token, so the new release must have read the
  // same data to accept them.
  const auto capabilities = http_get(static_cast<unsigned short>(installation.port()),
                                     "/api/v1/capabilities", owner_headers(installation.data()));
  ASSERT_EQ(capabilities.status, 200) << capabilities.body;
  EXPECT_EQ(nlohmann::json::parse(capabilities.body)["server_version"], "0.2.0");

  EXPECT_EQ(file_bytes(installation.config()), config);
  EXPECT_EQ(file_bytes(installation.data() / "owner-token"), token);
  EXPECT_EQ(archive_dump(installation.archive()), archive);

  // The recovery folder is private and holds the saved data.
  const auto recovery = recovery_folder(installation);
  ASSERT_FALSE(recovery.empty());
  EXPECT_EQ(mode_of(recovery), 0700u);
  EXPECT_EQ(mode_of(recovery / "config.json"), 0600u);
  EXPECT_EQ(mode_of(recovery / "owner-token"), 0600u);
  EXPECT_EQ(file_bytes(recovery / "config.json"), config);
  EXPECT_EQ(file_bytes(recovery / "owner-token"), token);
  EXPECT_EQ(archive_dump(recovery / "archive.sqlite3"), archive);

  // Stops the new service so its port is free for later tests.
  shut_down_service(installation.port(), installation.data());
}

TEST_F(InstallModeTest, ReleaseFailingItsHealthCheckIsRolledBack) {
  Installation installation(*key_);
  installation.stage_release(failing_health_check_release(*key_));
  auto service = installation.start_service();
  ASSERT_NE(service, nullptr);
  const auto config = file_bytes(installation.config());
  const auto token = file_bytes(installation.data() / "owner-token");
  // Snapshot of the application folder, compared after the rollback to prove every file came back.
  const auto old_app = installation.app_snapshot();
  installation.write_request(service->pid());

  const auto result = install_over(installation, *service);
  EXPECT_EQ(result.exit_code, 1);
  // The helper reports the failed health check and also records it in last-update.txt behind
  // kRolledBackPrefix.
  EXPECT_EQ(file_bytes(installation.work() / "error.txt"), uh::kHealthCheckFailed);
  EXPECT_EQ(file_bytes(installation.data() / "last-update.txt"),
            std::string(uh::kRolledBackPrefix) + std::string(uh::kHealthCheckFailed));

  // The old application is back and restarted without the pending gate.
  EXPECT_EQ(installation.app_snapshot(), old_app);
  // A rollback leaves no previous folder, unlike a successful install.
  EXPECT_FALSE(fs::exists(installation.work() / "previous"));
  EXPECT_TRUE(fs::exists(installation.work() / "startup-pending"));
  // At least one work-folder entry named install-*.failed must be kept after the rollback.
  bool failed_kept = false;
  for (const auto& entry : fs::directory_iterator(installation.work())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("install-") && name.ends_with(".failed")) failed_kept = true;
  }
  EXPECT_TRUE(failed_kept);
  ASSERT_TRUE(wait_until_ready(installation.port()));
  EXPECT_EQ(http_get(static_cast<unsigned short>(installation.port()), "/healthz").status, 200);

  // Data byte for byte as before; the archive is the snapshot again, the damaged one kept aside.
  EXPECT_EQ(file_bytes(installation.config()), config);
  EXPECT_EQ(file_bytes(installation.data() / "owner-token"), token);
  const auto recovery = recovery_folder(installation);
  ASSERT_FALSE(recovery.empty());
  // The live archive must equal the recovery snapshot, which lacks damaged_by_release, while the
  // copy kept under failed-database still holds it.
  const auto snapshot = archive_dump(recovery / "archive.sqlite3");
  EXPECT_EQ(archive_dump(installation.archive()), snapshot);
  EXPECT_EQ(snapshot.find("damaged_by_release"), std::string::npos);
  EXPECT_NE(
      archive_dump(recovery / "failed-database" / "archive.sqlite3").find("damaged_by_release"),
      std::string::npos);

  // Stops the restored service so the port is free again.
  shut_down_service(installation.port(), installation.data());
}

// Each case must be refused before the hand-over. So ready-to-stop and last-update.txt never
// appear, and the application and config stay as they were.
TEST_F(InstallModeTest, RefusalsBeforeTheHandOverLeaveTheInstallationAlone) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> prepare;
    std::string expected;
  };
  const std::string other_key = other_key_->public_key();
  const Case cases[] = {
      {"expired manifest",
       [](Installation& i) {
         i.stage_release(next_build_release(*key_), [](nlohmann::json& payload) {
           // An expiry in the past is set before signing, so the refusal comes from the expiry
           // check, not the signature.
           payload["expires"] = "2021-05-01T00:00:00Z";
         });
         // These cases name pid 1 as the service; none may get far enough to write ready-to-stop,
         // as checked below.
         i.write_request(1);
       },
       std::string(uh::kManifestExpired)},
      {"release archive changed after the check",
       [](Installation& i) {
         i.stage_release(next_build_release(*key_));
         // Flipping a bit in release.zip after staging must be caught by the digest check at
         // install time.
         auto zip = file_bytes(i.work() / "release.zip");
         zip[zip.size() / 2] ^= 0x20;
         write_file(i.work() / "release.zip", zip);
         i.write_request(1);
       },
       std::string(uh::kChecksumMismatch)},
      {"request names another key",
       [&](Installation& i) {
         i.stage_release(next_build_release(*key_));
         // The request names other_key while the release is signed with key_.
         i.write_request(1, [&](nlohmann::json& r) { r["public_key"] = other_key; });
       },
       std::string(uh::kInvalidTrustConfiguration)},
      {"request names another trust mode",
       [](Installation& i) {
         i.stage_release(next_build_release(*key_));
         i.write_request(1, [](nlohmann::json& r) { r["trust_mode"] = "authenticode"; });
       },
       std::string(uh::kUnsupportedSigningMode)},
      {"data folder inside the application folder",
       [](Installation& i) {
         i.stage_release(next_build_release(*key_));
         // The data folder is placed inside the application folder, and created so it exists when
         // Install runs.
         i.write_request(1, [&](nlohmann::json& r) { r["data"] = (i.app() / "data").string(); });
         fs::create_directories(i.app() / "data");
       },
       std::string(uh::kKeepDataOutside)},
      {"application folder is a link",
       [](Installation& i) {
         i.stage_release(next_build_release(*key_));
         // The request reaches the application folder only through a directory symlink.
         fs::create_directory_symlink(i.app(), i.root() / "app-link");
         i.write_request(
             1, [&](nlohmann::json& r) { r["install"] = (i.root() / "app-link").string(); });
       },
       std::string(uh::kFolderLinks)},
      {"top-level config.json in the release",
       [](Installation& i) {
         // A release carrying a top-level config.json is refused during Install as well as during
         // Check.
         auto members = next_build_release(*key_);
         members.push_back({"current/config.json", "{}"});
         i.stage_release(members);
         i.write_request(1);
       },
       std::string(uh::kRuntimeDataInUpdate)},
  };
  for (const auto& c : cases) {
    Installation installation(*key_);
    c.prepare(installation);
    // Taken after prepare, so folders that prepare creates are part of the baseline.
    const auto before = installation.app_snapshot();
    const auto config = file_bytes(installation.config());
    const auto result = installation.run_install();
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(file_bytes(installation.work() / "error.txt"), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(installation.work() / "ready-to-stop")) << c.name;
    EXPECT_FALSE(fs::exists(installation.data() / "last-update.txt")) << c.name;
    EXPECT_EQ(installation.app_snapshot(), before) << c.name;
    EXPECT_EQ(file_bytes(installation.config()), config) << c.name;
  }
}

TEST_F(InstallModeTest, UnknownRestartExecutableIsNeverStartedAndTheOldFolderComesBack) {
  Installation installation(*key_);
  installation.stage_release(next_build_release(*key_));
  // A service that has already ended (after creating its archive): its pid no longer exists.
  auto service = installation.start_service();
  ASSERT_NE(service, nullptr);
  // The pid of a service that has already stopped, so the helper finds no process to wait for.
  const pid_t gone = service->pid();
  (void)service->stop();
  const auto before = installation.app_snapshot();
  // The request names LICENSE as the executable to restart, which is not one of the release's
  // programs.
  installation.write_request(gone, [](nlohmann::json& r) { r["executable"] = "LICENSE"; });
  const auto result = installation.run_install();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(file_bytes(installation.work() / "error.txt"), uh::kInvalidRestartExecutable);
  EXPECT_EQ(file_bytes(installation.data() / "last-update.txt"),
            std::string(uh::kRolledBackPrefix) + std::string(uh::kInvalidRestartExecutable));
  EXPECT_EQ(installation.app_snapshot(), before);
  // A status of 0 rather than any HTTP status shows nothing answered on the port after the
  // refusal.
  EXPECT_EQ(http_get(static_cast<unsigned short>(installation.port()), "/readyz").status, 0);
}

TEST_F(InstallModeTest, FailedArchiveSnapshotRestartsTheOldReleaseWithoutReplacingIt) {
  Installation installation(*key_);
  installation.stage_release(next_build_release(*key_));
  // The archive database does not exist yet (the service never ran), so no snapshot can be made.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  (void)pellucor::test::reap_child(gone, "a child that ends at once");
  const auto before = installation.app_snapshot();
  installation.write_request(gone);
  const auto result = installation.run_install();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(file_bytes(installation.work() / "error.txt"), uh::kSnapshotFailed);
  // No last-update.txt and no previous folder: the application was never replaced.
  EXPECT_FALSE(fs::exists(installation.data() / "last-update.txt"));
  EXPECT_FALSE(fs::exists(installation.work() / "previous"));
  EXPECT_EQ(installation.app_snapshot(), before);
  // The old release runs again.
  EXPECT_TRUE(wait_until_ready(installation.port()));
  shut_down_service(installation.port(), installation.data());
}

TEST_F(InstallModeTest, WorkFolderOpenToOthersIsRefused) {
  Installation installation(*key_);
  installation.stage_release(next_build_release(*key_));
  installation.write_request(1);
  // A work folder open to everyone (0777) is refused before the hand-over, so ready-to-stop is
  // never written.
  fs::permissions(installation.work(), fs::perms(0777));
  const auto result = installation.run_install();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(file_bytes(installation.work() / "error.txt"), uh::kWorkFolderNotPrivate);
  EXPECT_FALSE(fs::exists(installation.work() / "ready-to-stop"));
}

}  // namespace
}  // namespace pellucor::test
