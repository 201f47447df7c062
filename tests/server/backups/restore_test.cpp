// A restore through the backup routes of a running pellucor-server, after the archive has been
// emptied through its own routes: every game, analysis run, collection and membership comes
// back as it was (the whole-archive JSON export is the same text), the library answers from a
// cache revision beyond the emptied archive's and the file's, and the opening explorer, whose
// answers for the empty archive were already cached, answers for the restored games again.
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

constexpr const char* kExplorerStart =
    "/api/v1/archive/"
    "explorer?fen=rnbqkbnr%2Fpppppppp%2F8%2F8%2F8%2F8%2FPPPPPPPP%2FRNBQKBNR+w+KQkq+-"
    "+0+1&game_limit=50";
constexpr const char* kExplorerAfterE4 =
    "/api/v1/archive/explorer?fen=rnbqkbnr%2Fpppppppp%2F8%2F8%2F4P3%2F8%2FPPPP1PPP%2FRNBQKBNR+b+"
    "KQkq+-+0+1&game_limit=50";
constexpr const char* kLibrary = "/api/v1/archive/library?limit=100";
constexpr const char* kMemberGame =
    "[Event \"Member\"]\n[Site \"?\"]\n[Date \"2024.01.02\"]\n[Round \"1\"]\n[White \"Alpha\"]\n"
    "[Black \"Beta\"]\n[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 1-0\n";

// The explorer's answer without its generation, which a restore raises on purpose.
json explorer_answer(const Client& client, const std::string& target) {
  auto answer = client.get_json(target);
  answer.erase("generation");
  if (answer.contains("index")) answer["index"].erase("generation");
  return answer;
}

// Waits until the explorer has indexed `games` games.
void wait_for_explorer(const Client& client, std::uint64_t games) {
  json status;
  if (wait_until([&] {
        status = client.get_json("/api/v1/archive/explorer/status");
        return status["complete"] == true && status["indexed"] == games;
      })) {
    return;
  }
  ADD_FAILURE() << "the explorer did not index " << games << " games: " << status.dump();
}

TEST(BackupRestore, EmptiedArchiveComesBackWholeWithFreshLibraryAndExplorerAnswers) {
  auto server = start_unthrottled_service();
  ASSERT_NE(server, nullptr);
  const Client client(*server);

  // 101 games, two collections (one with a member, one empty) and two analysis runs.
  const auto many =
      client.post("/api/v1/archive/import", json({{"pgn", many_distinct_games(1)}}).dump());
  ASSERT_EQ(many.status, 200) << many.body;
  const auto created =
      client.post("/api/v1/archive/collections", R"({"action":"create","name":"Openings"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string collection = json::parse(created.body)["id"];
  ASSERT_EQ(
      client.post("/api/v1/archive/collections", R"({"action":"create","name":"Empty"})").status,
      200);
  const auto member = client.post("/api/v1/archive/import",
                                  json({{"pgn", kMemberGame}, {"collection", collection}}).dump());
  ASSERT_EQ(member.status, 200) << member.body;
  const std::string member_id = json::parse(member.body)["ids"][0];
  const std::string runs = "/api/v1/archive/games/" + member_id + "/analysis-runs/";
  for (const char* run : {"run-1", "run-2"}) {
    const auto saved = client.post(
        runs + run,
        R"({"expected_revision":0,"metadata":{"engine_name":"Stockfish"},"payload":{"game_analysis":[{"ply":1,"cp":20}]}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  const std::string runs_route = "/api/v1/archive/games/" + member_id + "/analysis-runs";
  const std::string runs_before = client.get(runs_route).body;
  ASSERT_EQ(json::parse(runs_before)["runs"].size(), 2u);
  constexpr std::uint64_t kGames = 101;
  wait_for_explorer(client, kGames);

  const auto original = client.get("/api/v1/archive/backup");
  ASSERT_EQ(original.status, 200);
  const json original_value = json::parse(original.body);
  ASSERT_EQ(original_value["games"].size(), kGames);
  ASSERT_EQ(original_value["memberships"].size(), 1u);
  const json explorer_start = explorer_answer(client, kExplorerStart);
  const json explorer_e4 = explorer_answer(client, kExplorerAfterE4);
  ASSERT_EQ(explorer_start["total"], kGames) << explorer_start.dump();
  json library = client.get_json(kLibrary);
  ASSERT_EQ(library["total"], kGames);
  const json library_games = library["games"];

  const auto backup = client.run(R"({"action":"backup"})");
  ASSERT_EQ(backup["job"]["state"], "complete") << backup.dump();
  const std::string name = backup["job"]["file"];
  const fs::path file = fs::path(backup["folder"].get<std::string>()) / name;
  const auto file_revision =
      std::stoull(sqlite_shell(file, "SELECT revision FROM library_cache_state WHERE id=1;"));

  // Empty the archive through its own routes; the empty answers are cached on the way.
  for (const auto& game : original_value["games"]) {
    const std::string id = game["id"];
    const auto current = client.get_json("/api/v1/archive/games/" + id);
    const auto deleted = client.post("/api/v1/archive/games/" + id + "/delete",
                                     json({{"revision", current["revision"]}}).dump());
    ASSERT_EQ(deleted.status, 200) << deleted.body;
  }
  for (const auto& entry : client.get_json("/api/v1/archive/collections")) {
    const auto deleted =
        client.post("/api/v1/archive/collections/" + entry["id"].get<std::string>(),
                    json({{"revision", entry["revision"]}, {"action", "delete"}}).dump());
    ASSERT_EQ(deleted.status, 200) << deleted.body;
  }
  library = client.get_json(kLibrary);
  ASSERT_EQ(library["total"], 0);
  const std::uint64_t emptied_revision = library["revision"];
  ASSERT_EQ(explorer_answer(client, kExplorerStart)["total"], 0);
  ASSERT_EQ(explorer_answer(client, kExplorerAfterE4)["total"], 0);
  const std::uint64_t emptied_generation =
      client.get_json("/api/v1/archive/explorer/status")["generation"];

  const auto restored = client.run(json({{"action", "restore"}, {"file", name}}).dump());
  EXPECT_EQ(restored["job"], json({{"action", "restore"},
                                   {"file", name},
                                   {"percent", 100},
                                   {"phase", "Complete"},
                                   {"state", "complete"}}));

  // Games with their documents, revisions, times and runs; collections; memberships.
  EXPECT_EQ(client.get("/api/v1/archive/backup").body, original.body);
  EXPECT_EQ(client.get(runs_route).body, runs_before);

  library = client.get_json(kLibrary);
  EXPECT_EQ(library["total"], kGames);
  EXPECT_EQ(library["games"], library_games);
  EXPECT_GT(library["revision"].get<std::uint64_t>(), emptied_revision);
  EXPECT_GE(library["revision"].get<std::uint64_t>(), file_revision + 1);
  // A browser that kept the facets of the emptied archive gets new ones.
  EXPECT_TRUE(
      client
          .get_json(std::string(kLibrary) + "&facets_revision=" + std::to_string(emptied_revision))
          .contains("counts"));
  EXPECT_GT(client.get_json("/api/v1/archive/explorer/status")["generation"].get<std::uint64_t>(),
            emptied_generation);

  wait_for_explorer(client, kGames);
  EXPECT_EQ(explorer_answer(client, kExplorerStart), explorer_start);
  EXPECT_EQ(explorer_answer(client, kExplorerAfterE4), explorer_e4);
}

}  // namespace
}  // namespace pellucor::test::backups
