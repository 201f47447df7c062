// The whole self-update through the service's routes: a service of the current build runs with
// its tray (Xvfb and trayer), checks a signed feed served by nginx over TLS, installs the next
// build through the helper and ends up replaced by it; a release that fails its health check
// ends with the old service back and the data restored.
#include <gtest/gtest.h>

#include <thread>

#include "host/data_directory.hpp"
#include "installation.hpp"
#include "server/desktop/x_session.hpp"
#include "support/http.hpp"
#include "support/wait.hpp"
#include "update_helper/install_mode.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
namespace uh = update_helper;

// Every test of this suite signs with one static SigningKey made once per suite, while each test
// gets its own UpdateFeed in `feed_`, so published manifests and releases never carry over from
// one test to the next.
class ServiceUpdateTest : public TraySessionTest {
 protected:
  // The key is made before the tray suite is set up and deleted only after it is torn down, so
  // `key_` outlives every test of the suite.
  static void SetUpTestSuite() {
    key_ = new SigningKey();
    TraySessionTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    TraySessionTest::TearDownTestSuite();
    delete key_;
  }

  void SetUp() override {
    TraySessionTest::SetUp();
    // When the tray session is not ready, SetUp returns before the key and feed assertions, and
    // TraySessionTest decides what happens to the test.
    if (!session_ready()) return;
    ASSERT_TRUE(key_->ok());
    ASSERT_TRUE(feed_.ok());
  }

  // Serves `members` as version 0.2.0 of the feed.
  void publish(const std::vector<ZipMember>& members) {
    // The manifest's hash and URL describe exactly these zip bytes, so the archive is built once
    // and the same bytes are both published and hashed; building it twice could change the hash.
    const auto zip = build_zip(members);
    feed_.publish_release(zip);
    feed_.publish_manifest(
        signed_manifest(*key_, release_payload("0.2.0", sha256_hex(zip), feed_.release_url())));
  }

  // Each command is a POST with the owner headers read from the installation's data folder and the
  // body "{}", and the raw response comes back so callers can accept any 2xx code through status /
  // 100 == 2.
  static HttpResponse command(const Installation& installation, const std::string& path) {
    HttpRequest request;
    request.method = "POST";
    request.target = path;
    request.headers = owner_headers(installation.data());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    return http_request(static_cast<unsigned short>(installation.port()), request);
  }

  // Gives a null json on any non-200 answer, and parse with exceptions off gives a discarded value
  // on a bad body, so callers' is_object() test rejects both instead of throwing.
  static nlohmann::json status(const Installation& installation) {
    const auto answer = http_get(static_cast<unsigned short>(installation.port()),
                                 "/api/v1/updates", owner_headers(installation.data()));
    if (answer.status != 200) return {};
    return nlohmann::json::parse(answer.body, nullptr, false);
  }

  // Checks through the service until the feed's release is available.
  static void check_until_available(const Installation& installation) {
    // The check is only started here; its result is read from the status route, because the check
    // runs after the command has answered.
    const auto started = command(installation, "/api/v1/updates/check");
    ASSERT_EQ(started.status / 100, 2) << started.body;
    nlohmann::json current;
    (void)wait_until(
        [&] {
          current = status(installation);
          return current.is_object() && current["state"] != "checking";
        },
        kWaitDeadline, std::chrono::milliseconds(100));
    ASSERT_EQ(current["state"], "available") << current.dump();
    EXPECT_EQ(current["available_version"], "0.2.0");
    EXPECT_EQ(current["management"], "native_windows");
  }

  // Waits for the helper's verdict in last-update.txt.
  static std::string wait_for_last_update(const Installation& installation) {
    // The helper's verdict lands in the data folder; an empty string comes back after 120 s
    // without it, so the callers' verdict assertions fail and print that empty text.
    const auto path = installation.data() / host::kLastUpdateFileName;
    (void)wait_until([&] { return fs::exists(path); }, std::chrono::seconds(120),
                     std::chrono::milliseconds(100));
    return fs::exists(path) ? read_file(path) : std::string();
  }

  std::unique_ptr<RunningServer> start(Installation& installation) {
    // The hooks file names this suite's key as the channel's, and the manifest is signed with the
    // same key, so the service's check goes to `feed_` and accepts its manifest.
    installation.use_hooks(feed_.hooks_file(*key_));
    return installation.start_service({"--tray"}, session_->environment());
  }

  static SigningKey* key_;
  UpdateFeed feed_;
};

SigningKey* ServiceUpdateTest::key_ = nullptr;

// The config, owner token and archive dump are read before the update so the comparisons at the
// end show that the replaced service found its data unchanged.
TEST_F(ServiceUpdateTest, CheckAndInstallReplaceTheServiceWithTheNextBuild) {
  publish(next_build_release(*key_));

  Installation installation(*key_);
  auto service = start(installation);
  ASSERT_NE(service, nullptr);
  const auto config = read_file(installation.config());
  const auto token = read_file(installation.data() / "owner-token");
  const auto archive = archive_dump(installation.archive());
  ASSERT_NO_FATAL_FAILURE(check_until_available(installation));

  const auto install = command(installation, "/api/v1/updates/install");
  ASSERT_EQ(install.status / 100, 2) << install.body;
  // The old service stops by itself once the helper has verified the release.
  ASSERT_TRUE(service->wait_for_exit(std::chrono::seconds(120)).has_value());
  const auto verdict = wait_for_last_update(installation);
  ASSERT_TRUE(verdict.starts_with("Updated to 0.2.0. Previous application retained at "))
      << verdict;
  // The verdict ends with the retained folder, e.g. "Updated to 0.2.0. Previous application
  // retained at /d/previous" gives find(" at ") + 4 pointing at "/d/previous"; the prefix before
  // it holds no other " at ".
  const fs::path previous = verdict.substr(verdict.find(" at ") + 4);
  EXPECT_EQ(previous.filename(), "previous");
  EXPECT_TRUE(fs::exists(previous / "pellucor-server"));

  // The next build listens on the same port as the old one, so readiness there together with
  // server_version "0.2.0" shows the new build is answering.
  ASSERT_TRUE(wait_until_ready(installation.port()));
  const auto capabilities = http_get(static_cast<unsigned short>(installation.port()),
                                     "/api/v1/capabilities", owner_headers(installation.data()));
  ASSERT_EQ(capabilities.status, 200) << capabilities.body;
  EXPECT_EQ(nlohmann::json::parse(capabilities.body)["server_version"], "0.2.0");
  EXPECT_EQ(read_file(installation.config()), config);
  EXPECT_EQ(read_file(installation.data() / "owner-token"), token);
  EXPECT_EQ(archive_dump(installation.archive()), archive);
  // `service` refers to the old process, which has already exited, so the new service is stopped
  // through its route.
  shut_down_service(installation.port(), installation.data());
}

TEST_F(ServiceUpdateTest, ReleaseFailingItsHealthCheckLeavesTheOldServiceRunning) {
  publish(failing_health_check_release(*key_));

  Installation installation(*key_);
  auto service = start(installation);
  ASSERT_NE(service, nullptr);
  const auto config = read_file(installation.config());
  const auto token = read_file(installation.data() / "owner-token");
  // A snapshot of the application folder before the install, which the rollback must reproduce
  // exactly.
  const auto old_app = installation.app_snapshot();
  ASSERT_NO_FATAL_FAILURE(check_until_available(installation));

  const auto install = command(installation, "/api/v1/updates/install");
  ASSERT_EQ(install.status / 100, 2) << install.body;
  ASSERT_TRUE(service->wait_for_exit(std::chrono::seconds(120)).has_value());
  const auto verdict = wait_for_last_update(installation);
  // A rollback verdict is the prefix followed by the health-check text and nothing else.
  EXPECT_EQ(verdict, std::string(uh::kRolledBackPrefix) + std::string(uh::kHealthCheckFailed));

  ASSERT_TRUE(wait_until_ready(installation.port()));
  EXPECT_EQ(http_get(static_cast<unsigned short>(installation.port()), "/healthz").status, 200);
  const auto capabilities = http_get(static_cast<unsigned short>(installation.port()),
                                     "/api/v1/capabilities", owner_headers(installation.data()));
  // Parsed with exceptions off, so a non-JSON body fails this comparison instead of ending the
  // test with an exception.
  EXPECT_EQ(nlohmann::json::parse(capabilities.body, nullptr, false)["server_version"], "0.1.8");
  EXPECT_EQ(installation.app_snapshot(), old_app);
  EXPECT_EQ(read_file(installation.config()), config);
  EXPECT_EQ(read_file(installation.data() / "owner-token"), token);
  fs::path recovery;
  // The folder of the data backup is found by its prefix; if several match, the last one the
  // directory iterator yields wins, and that order is unspecified.
  for (const auto& entry : fs::directory_iterator(installation.data())) {
    if (entry.path().filename().string().starts_with(uh::kRecoveryFolderPrefix)) {
      recovery = entry.path();
    }
  }
  ASSERT_FALSE(recovery.empty());
  // The restored archive must equal the copy kept in the recovery folder, which shows the data
  // came back from that backup.
  EXPECT_EQ(archive_dump(installation.archive()), archive_dump(recovery / "archive.sqlite3"));
  shut_down_service(installation.port(), installation.data());
}

}  // namespace
}  // namespace pellucor::test
