// The explorer through the running service: an archive prepared before the start is indexed by
// the worker, the three routes answer over HTTP with their errors, and a shutdown while the
// worker indexes completes within the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "archive/handle.hpp"
#include "archive/records.hpp"
#include "archive_service/read_models.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pellucor::test::HttpResponse;
using pellucor::test::RunningServer;
using pellucor::test::TempDir;

// The standard starting position in FEN. The prepared games have no FEN tag and open with 1. e4,
// so the explorer answer for this position counts each game that matches the filters.
constexpr std::string_view kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Percent-encodes text for a query value. Spaces become '+', and letters, digits, '/', '-' and '.'
// pass through. Every other byte becomes "%hh" in upper-case hex, so kStartFen turns into
// "rnbqkbnr/.../RNBQKBNR+w+KQkq+-+0+1".
std::string encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (c == '/' || std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
      out += c;
    } else {
      // Four bytes hold '%', two hex digits and the terminating null that snprintf writes.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// Each test calls prepare before start, because the worker indexes what the archive already holds
// when the service launches. All HTTP traffic then goes through call, which needs server_ set by
// start.
class ExplorerService : public ::testing::Test {
 protected:
  // Initialises a data directory whose archive already holds `games` text games of a few moves.
  void prepare(int games) {
    // The archive path points at games.sqlite3 in the temporary directory, the same file opened
    // below, so the server reads the rows inserted here.
    ASSERT_TRUE(pellucor::test::prepare_data_directory(dir_.path(), [this](json& config) {
      config["archive"] = (dir_ / "games.sqlite3").string();
    }));
    auto opened = pellucor::archive_service::open_archive_database(dir_ / "games.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    auto locked = opened->connection->lock();
    ASSERT_TRUE(locked);
    auto& db = locked->connection();
    // All inserts share one transaction, so even the 800-game backlog is written in a single
    // commit.
    ASSERT_TRUE(db.execute("BEGIN"));
    for (int i = 0; i < games; ++i) {
      pellucor::archive::Document document;
      document.format = "pellucor-game";
      document.version = 1;
      // Results cycle by i mod 3 through 1-0, 1/2-1/2 and 0-1. With three games, game 1 ("Player
      // 1", id g100001) is the only draw.
      const char* result = i % 3 == 0 ? "1-0" : i % 3 == 1 ? "1/2-1/2" : "0-1";
      document.pgn = std::string("[White \"Player ") + std::to_string(i) + "\"]\n[Result \"" +
                     result + "\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 5. O-O Be7 " +
                     result + "\n";
      // Ids are "g" followed by 100000+i, and the last column is 'fp' joined to the id, so that
      // value differs for every row.
      auto insert = db.prepare("INSERT INTO games VALUES(?1,1,0,0,?2,'fp'||?1)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, "g" + std::to_string(100000 + i)) &&
                  insert->bind(2, pellucor::archive::document_text(document)) && insert->run());
    }
    ASSERT_TRUE(db.execute("COMMIT"));
    // The pending count must equal the number of rows inserted, so the inserts alone queue the
    // games for indexing before any server runs.
    auto pending = db.query_int("SELECT pending FROM explorer_progress");
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, games);
  }

  void start() {
    pellucor::test::ServerOptions options;
    options.args = {"serve", "--data-dir", dir_.path().string()};
    std::string error;
    server_ = RunningServer::start(options, &error);
    ASSERT_NE(server_, nullptr) << error;
  }

  HttpResponse call(const std::string& method, const std::string& target) {
    pellucor::test::HttpRequest request;
    request.method = method;
    request.target = target;
    // Every request carries the guarded headers built from the running server's owner token.
    request.headers = pellucor::test::guarded_headers(server_->owner_token());
    return pellucor::test::http_request(server_->port(), request);
  }
  // A non-200 answer is recorded as a test failure, but the body is still parsed and returned.
  json status() {
    const auto response = call("GET", "/api/v1/archive/explorer/status");
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body);
  }

  TempDir dir_{"explorer-service"};
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ExplorerService, IndexesAPreparedArchiveAndAnswersOverHttp) {
  prepare(3);
  start();
  json state;
  // Polls until three games are indexed. The last fetched state stays in state for the checks that
  // follow.
  EXPECT_TRUE(pellucor::test::wait_until([&] {
    state = status();
    return state["indexed"] == 3;
  }));
  EXPECT_EQ(state["indexed"], 3);
  EXPECT_EQ(state["total"], 3);
  EXPECT_EQ(state["complete"], true);

  // player=PLAYER+1 decodes to "PLAYER 1" and still matches "Player 1", giving a total of 1 with
  // g100001 as the first recent game.
  const auto answer = call(
      "GET", "/api/v1/archive/explorer?fen=" + encode(kStartFen) + "&game_limit=2&player=PLAYER+1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  const json body = json::parse(answer.body);
  EXPECT_EQ(body["total"], 1);
  EXPECT_EQ(body["recentGames"][0]["id"], "g100001");
  EXPECT_EQ(body["moves"][0]["uci"], "e2e4");
  // Keys in byte order, compact.
  EXPECT_TRUE(answer.body.starts_with(R"({"black":0,"complete":1,"draws":1,"generation":)"))
      << answer.body;

  struct Refused {
    std::string query;
    int status;
    std::string message;
  };
  // Every refusal answers 400 with code invalid_request. The empty query is refused because no FEN
  // is given at all.
  const std::vector<Refused> refused{
      {"?white_elo_min=-1", 400, "Malformed request"},
      {"?fen=x&fen=y", 400, "Malformed request"},
      {"?colour=white", 400, "Malformed request"},
      {"?fen=" + encode("8/8/8/8/8/8/8/8 w - - 0 1"), 400,
       "Invalid standard-chess explorer position"},
      {"?fen=" + encode(kStartFen) + "&uci=e2e5", 400,
       "Matching-game move must be legal in the queried position"},
      {"?fen=" + encode(kStartFen) + "&game_limit=51", 400, "Invalid explorer filter"},
      {"", 400, "Explorer FEN requires all six fields"},
  };
  for (const auto& r : refused) {
    const auto response = call("GET", "/api/v1/archive/explorer" + r.query);
    EXPECT_EQ(response.status, r.status) << r.query;
    EXPECT_EQ(json::parse(response.body)["message"], r.message) << r.query;
    EXPECT_EQ(json::parse(response.body)["code"], "invalid_request") << r.query;
  }

  // A rebuild raises the generation by exactly one and resets progress, leaving all 3 games
  // pending and none indexed.
  const auto before = status()["generation"].get<std::int64_t>();
  const auto rebuilt = call("POST", "/api/v1/archive/explorer/rebuild");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  const json after = json::parse(rebuilt.body);
  EXPECT_EQ(after["generation"], before + 1);
  EXPECT_EQ(after["pending"], 3);
  EXPECT_EQ(after["indexed"], 0);
  // The rebuild route accepts only POST, so a GET answers 405.
  EXPECT_EQ(call("GET", "/api/v1/archive/explorer/rebuild").status, 405);
}

TEST_F(ExplorerService, ShutdownWhileIndexingCompletesWithinTheDeadline) {
  // 800 games give the worker enough backlog that the shutdown request lands while it is still
  // indexing.
  prepare(800);
  start();
  // The backlog takes the worker a while; the stop request arrives while it indexes.
  EXPECT_EQ(call("POST", "/api/v1/shutdown").status, 202);
  auto ended = server_->wait_for_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  // Exit code 0, "stopped" in the output and no "shutdown_deadline" together mark a stop that
  // finished inside the deadline.
  EXPECT_NE(ended->out.find("\"stopped\""), std::string::npos) << ended->out;
  EXPECT_EQ(ended->out.find("shutdown_deadline"), std::string::npos) << ended->out;
}

}  // namespace
