// The automatic import giving way to a real Stockfish search driven over the WebSocket engine
// road of a running pellucor-server: nothing is claimed while a search runs, a running job stops
// between batches, and both go on only after the engines have been quiet for two seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "import_service.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/websocket.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr int kCopies = 3;
constexpr int kGames = 986 * kCopies;  // Flohr's games, each copy distinct

// The queue's and the batch loop's texts while an engine works or has just stopped.
constexpr const char* kQueueWaitsForSearch = "Waiting for a chess engine to finish searching";
constexpr const char* kBatchWaitsForSearch =
    "Paused — waiting for a chess engine to finish searching";
constexpr const char* kBatchWaitsForQuiet =
    "Paused — waiting for the two-second quiet period after engine activity";

json pause_progress(const RunningServer& server) {
  const auto response = http_get(server.port(), "/api/v1/archive/import-progress",
                                 guarded_headers(server.owner_token()));
  EXPECT_EQ(response.status, 200) << response.error << response.body;
  auto value = json::parse(response.body, nullptr, false);
  return value.is_object() ? value : json::object();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

json infinite_search(const std::string& session, const std::string& search) {
  return {{"type", "search"},
          {"session_id", session},
          {"search_id", search},
          {"position_id", "p-" + search},
          {"fen", kStartFen},
          {"moves", json::array()},
          {"limit", {{"kind", "infinite"}}}};
}

// Cancels the search and reads everything up to its "cancelled": from then on no session is
// busy.
void cancel(WebSocketClient& client, const std::string& session, const std::string& search) {
  client.send({{"type", "cancel"}, {"session_id", session}, {"search_id", search}});
  const auto messages = client.receive_until("cancelled");
  ASSERT_EQ(messages.back().value("type", ""), "cancelled") << messages.back().dump();
}

TEST(ImportEnginePause, StockfishSearchPausesTheImportUntilTwoQuietSeconds) {
  TempDir dir("import-engine");
  ASSERT_TRUE(prepare_data_directory(dir.path(), [](json& config) {
    config["limits"]["requests_per_minute"] = 10000;
    config["engine_limits"]["handshake_ms"] = 10000;  // room for Stockfish on a loaded machine
    config["engines"] = json::array(
        {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  }));
  ServerOptions options;
  options.args = {"serve", "--data-dir", dir.path().string()};
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_TRUE(server) << error;

  WebSocketClient client;
  ASSERT_TRUE(client.connect(server->port())) << client.http_status();
  ASSERT_TRUE(client.authenticate(issue_socket_ticket(server->port(), server->owner_token())));
  client.send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", "sf"}});
  const json opened = client.receive();
  ASSERT_EQ(opened.value("type", ""), "engine_opened") << opened.dump();
  const std::string session = opened.value("session_id", "");

  // A search runs before the file comes: the queue waits and claims nothing.
  client.send(infinite_search(session, "before"));
  ASSERT_EQ(client.receive().value("type", ""), "search_started");
  ASSERT_TRUE(wait_until([&] { return pause_progress(*server)["message"] == kQueueWaitsForSearch; },
                         kImportDeadline))
      << pause_progress(*server).dump();
  EXPECT_EQ(pause_progress(*server)["phase"], "waiting");
  const fs::path dropped = dir / "Import/large.pgn";
  write_file(dir / ".large.pgn.part", distinct_games(kCopies));
  fs::rename(dir / ".large.pgn.part", dropped);
  // Longer than two of the queue's passes, which would otherwise have claimed the file.
  const auto dropped_at = Clock::now();
  while (seconds_since(dropped_at) < 4.5) {
    const json p = pause_progress(*server);
    ASSERT_TRUE(fs::exists(dropped));
    ASSERT_EQ(p["message"], kQueueWaitsForSearch);
    ASSERT_EQ(p["filename"], nullptr);
    std::this_thread::sleep_for(100ms);  // the pace of the checks over the whole period
  }
  cancel(client, session, "before");
  const auto quiet = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dropped); }, kImportDeadline));
  EXPECT_GE(seconds_since(quiet), 1.5);

  // A search that starts while the job imports stops it before its next batch.
  ASSERT_TRUE(wait_until(
      [&] {
        const json p = pause_progress(*server);
        return p["phase"] == "importing" && p["processed"].get<int>() > 0;
      },
      kImportDeadline))
      << pause_progress(*server).dump();
  client.send(infinite_search(session, "during"));
  ASSERT_EQ(client.receive().value("type", ""), "search_started");
  ASSERT_TRUE(wait_until([&] { return pause_progress(*server)["message"] == kBatchWaitsForSearch; },
                         kImportDeadline))
      << pause_progress(*server).dump();
  const json paused = pause_progress(*server);
  EXPECT_EQ(paused["phase"], "waiting");
  EXPECT_EQ(paused["active"], true);
  EXPECT_EQ(paused["filename"], "large.pgn");
  EXPECT_EQ(paused["total_games"], kGames);
  const int held = paused["processed"].get<int>();
  ASSERT_LT(held, kGames);
  const auto pause_seen = Clock::now();
  while (seconds_since(pause_seen) < 1.5) {
    const json p = pause_progress(*server);
    ASSERT_EQ(p["processed"], held);
    ASSERT_EQ(p["message"], kBatchWaitsForSearch);
    std::this_thread::sleep_for(100ms);  // the pace of the checks over the whole period
  }
  cancel(client, session, "during");
  const auto quiet_again = Clock::now();
  bool saw_quiet_period = false;
  ASSERT_TRUE(wait_until(
      [&] {
        const json p = pause_progress(*server);
        saw_quiet_period = saw_quiet_period || p["message"] == kBatchWaitsForQuiet;
        return p["processed"].get<int>() > held;
      },
      kImportDeadline))
      << pause_progress(*server).dump();
  EXPECT_GE(seconds_since(quiet_again), 1.5);
  EXPECT_TRUE(saw_quiet_period);

  client.send({{"type", "close_engine"}, {"session_id", session}});
  EXPECT_EQ(client.receive_until("engine_closed").back().value("type", ""), "engine_closed");
  client.close();
  EXPECT_TRUE(no_engine_left(server->pid()));

  // The job ends as if it had never paused.
  ASSERT_TRUE(wait_until(
      [&] {
        const json p = pause_progress(*server);
        return p["filename"] == "large.pgn" && !p["active"].get<bool>();
      },
      kImportDeadline))
      << pause_progress(*server).dump();
  const json done = pause_progress(*server);
  EXPECT_EQ(done["phase"], "complete") << done.dump();
  EXPECT_EQ(done["total_games"], kGames);
  EXPECT_EQ(done["processed"], kGames);
  const auto& stats = done["stats"];
  EXPECT_EQ(stats["duplicates"], 0);
  EXPECT_EQ(stats["failed"], 0);
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM games"),
            std::to_string(stats["imported"].get<int>()));
  EXPECT_EQ(archive_sql(dir.path(), "SELECT COUNT(*) FROM automatic_import_batches"),
            std::to_string((kGames + 127) / 128));
  EXPECT_TRUE(fs::is_empty(dir / ".processing"));
  ASSERT_EQ(std::distance(fs::directory_iterator(dir / "Reports"), fs::directory_iterator()), 1);
  const std::string report = read_file(fs::directory_iterator(dir / "Reports")->path());
  EXPECT_NE(report.find("\nGames processed: " + std::to_string(kGames) + "\n"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace pellucor::test
