// A data directory removed or moved away under a running pellucor-server: the archive's file is
// no longer where the service opened it, so every write would land in a file nobody can open
// again. An import then fails with archive_failed and says why, nothing of it reaches the moved
// file, and neither a backup nor the listing makes any folder of the vanished data directory, nor
// of a new data directory made at its path.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "archive/errors.hpp"
#include "server/backups/backup_client.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test::backups {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kImportRoute = "/api/v1/archive/import";

std::string game(const std::string& white) {
  return "[Event \"Gone\"]\n[Site \"?\"]\n[Date \"2024.01.02\"]\n[Round \"1\"]\n[White \"" + white +
         "\"]\n[Black \"Beta\"]\n[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 1-0\n";
}

TEST(RemovedDataDirectory, WritesFailWithTheReasonAndNoFolderComesBack) {
  struct Way {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& elsewhere)> take_away;
    bool made_anew = false;  // a new data directory stands at the path afterwards
  };
  const Way ways[] = {
      {"removed", [](const fs::path& data, const fs::path&) { fs::remove_all(data); }, false},
      {"moved",
       [](const fs::path& data, const fs::path& elsewhere) { fs::rename(data, elsewhere); }, false},
      // Another service's data directory by now, its archive folder in place.
      {"replaced",
       [](const fs::path& data, const fs::path&) {
         fs::remove_all(data);
         EXPECT_TRUE(prepare_data_directory(data));
       },
       true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir{"removed-data"};
    const fs::path data = dir / "data";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(data);
    ASSERT_TRUE(prepare_data_directory(data, [](json& config) {
      config["limits"]["requests_per_minute"] = 10000;
      config["limits"]["archive_reads_per_minute"] = 10000;
      config["automatic_import"] = false;
    }));
    ServerOptions options;
    options.args = {"serve", "--data-dir", data.string()};
    std::string error;
    auto server = RunningServer::start(options, &error);
    ASSERT_NE(server, nullptr) << error;
    const Client client(*server);
    const auto kept = client.post(kImportRoute, json({{"pgn", game("Kept")}}).dump());
    ASSERT_EQ(kept.status, 200) << kept.body;

    way.take_away(data, elsewhere);
    const auto lost = client.post(kImportRoute, json({{"pgn", game("Lost")}}).dump());
    EXPECT_EQ(lost.status, 500);
    EXPECT_EQ(lost.body, error_text("archive_failed", archive::kArchiveFileMoved));

    const auto listing = client.get(kBackupsRoute);
    EXPECT_EQ(listing.status, 400);
    EXPECT_EQ(listing.body,
              error_text("backup_failed", "Cannot create backup folder on Ostrabine"));
    // The listing cannot show how the run ends; the shutdown drain waits for it.
    const auto started = client.post(kBackupsRoute, R"({"action":"backup"})");
    EXPECT_EQ(started.status, 200) << started.body;
    const auto stopped = server->stop();
    server.reset();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    EXPECT_EQ(fs::exists(data), way.made_anew);
    EXPECT_FALSE(fs::exists(data / "archive" / "backups"));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(sqlite_shell(elsewhere / "archive" / "archive.sqlite3",
                             "SELECT group_concat(json_extract(document,'$.metadata.White')) "
                             "FROM games;"),
                "Kept\n");
    }
  }
}

}  // namespace
}  // namespace pellucor::test::backups
