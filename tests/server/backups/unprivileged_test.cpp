// The backup folder setting and a backup run against folders the service cannot write, with
// pellucor-server running as an unprivileged user (setpriv), since root ignores file modes: the
// setting refuses the folder with the texts of each step and changes neither config.json nor the
// folder it shows; a run into a folder that became read-only fails and leaves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "server/backups/backup_client.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test::backups {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

void change_owner(const fs::path& root, uid_t owner) {
  ASSERT_EQ(::lchown(root.c_str(), owner, owner), 0) << root;
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  }
}

TEST(BackupsUnprivileged, UnwritableFoldersAreRefusedAndARunIntoOneFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  TempDir dir{"backups-unprivileged"};
  const fs::path data = dir / "data";
  fs::create_directories(data);
  ASSERT_TRUE(prepare_data_directory(data, [](json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["limits"]["archive_reads_per_minute"] = 10000;
    config["automatic_import"] = false;
  }));
  const fs::path locked = dir / "locked";  // stays root's, mode 0755
  const fs::path owned = dir / "owned";
  fs::create_directories(locked);
  fs::create_directories(owned);
  change_owner(dir.path(), kNobody);
  change_owner(locked, 0);

  ServerOptions options;
  options.exe = "/usr/bin/setpriv";
  options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", server_exe().string(),
                  "serve",         "--data-dir",    data.string()};
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_NE(server, nullptr) << error;
  const Client client(*server);

  const fs::path config = data / "config.json";
  const std::string config_before = read_file(config);
  const json settings_before = client.get_json(kSettingsRoute);
  ASSERT_EQ(settings_before["server_side"], true);
  struct Case {
    fs::path folder;
    const char* message;
  };
  const Case refused[] = {
      {locked, "Backup folder is not writable"},
      {locked / "new",
       "Cannot read or write Ostrabine backup folder; check permissions and free disk space"},
  };
  for (const auto& c : refused) {
    const auto answer = client.post(kSettingsRoute, json({{"folder", c.folder.string()}}).dump());
    EXPECT_EQ(answer.status, 400) << c.folder;
    EXPECT_EQ(answer.body, error_text("backup_failed", c.message)) << c.folder;
    EXPECT_EQ(read_file(config), config_before) << c.folder;
    EXPECT_EQ(client.get_json(kSettingsRoute), settings_before) << c.folder;
  }
  EXPECT_TRUE(fs::is_empty(locked));

  // A folder of its own is saved; once it is read-only a backup cannot even begin its file.
  const fs::path folder = owned / "backups";
  const auto saved = client.post(kSettingsRoute, json({{"folder", folder.string()}}).dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(read_file(config))["backup_directory"], folder.string());
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const auto failed = client.run(R"({"action":"backup"})");
  EXPECT_EQ(failed["job"]["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["job"]["message"], "Cannot create backup file");
  EXPECT_TRUE(fs::is_empty(folder));

  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const auto completed = client.run(R"({"action":"backup"})");
  EXPECT_EQ(completed["job"]["state"], "complete") << completed.dump();
  ASSERT_EQ(completed["files"].size(), 1u);
  struct stat info {};
  const fs::path file = folder / completed["job"]["file"].get<std::string>();
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
}

}  // namespace
}  // namespace pellucor::test::backups
