// The backup folder of config.json is made with every missing parent each time a listing or a
// run uses it, as the folder setting makes the folders it saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "server/backups/backup_client.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test::backups {
namespace {

namespace fs = std::filesystem;

TEST(BackupFolderOfTheConfiguration, IsMadeWithItsMissingParentsWhenUsed) {
  TempDir dir{"backup-folder"};
  const fs::path top = fs::canonical(dir.path()) / "not" / "yet";
  const fs::path folder = top / "there";
  ServerOptions options;
  options.edit_config = [&](nlohmann::json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["limits"]["archive_reads_per_minute"] = 10000;
    config["backup_directory"] = folder.string();
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_NE(server, nullptr) << error;
  const Client client(*server);

  EXPECT_EQ(client.get_json(kBackupsRoute)["folder"], folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  const auto listing = client.run(R"({"action":"backup"})");
  EXPECT_EQ(listing["job"]["state"], "complete") << listing.dump();
  ASSERT_EQ(listing["files"].size(), 1u) << listing.dump();
  EXPECT_TRUE(fs::is_regular_file(folder / listing["files"][0]["name"].get<std::string>()));

  // Removed with its parents after the start: the next use makes them again.
  fs::remove_all(top);
  EXPECT_EQ(client.get_json(kBackupsRoute)["files"], nlohmann::json::array());
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace pellucor::test::backups
