// The engine WebSocket end to end: a real pellucor-server with Debian's Stockfish (and a scripted
// engine that ignores "stop"), driven by the blocking WebSocket test client over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/websocket.hpp"

namespace pellucor::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Client = WebSocketClient;

constexpr const char* kOrigin = "http://localhost:8788";
constexpr const char* kOtherOrigin = "http://localhost:9999";
const std::string kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

std::string issue_ticket(const RunningServer& server, const std::string& origin = kOrigin) {
  return issue_socket_ticket(server.port(), server.owner_token(), origin);
}

// Authenticates with `ticket`; true when the answer is exactly the "ready" message.
bool authenticate(Client& client, const std::string& ticket) {
  client.send(json{{"type", "authenticate"}, {"ticket", ticket}});
  return client.receive() == json{{"type", "ready"}, {"protocol_version", "1"}};
}

json error_of(std::string_view code, std::string_view message) {
  return json{{"type", "error"}, {"code", code}, {"message", message}};
}

// A `ping` whose JSON text is exactly `size` bytes long (its identifier is too long to be valid).
std::string ping_of_size(std::size_t size) {
  const std::string empty = R"({"type":"ping","request_id":""})";
  return R"({"type":"ping","request_id":")" + std::string(size - empty.size(), 'a') + R"("})";
}

constexpr std::size_t kMessageLimit = 4096;  // the default limits.max_request_bytes
// Info lines the flooding engine writes at once for a search: many times what the engine's line
// channel holds and what one read of its output takes.
constexpr int kFloodLines = 5000;
// An independent client (python3-websockets, which checks every frame it reads) that reads a
// flood of info lines while it sends Ping frames, so that the service's own frames (the Pongs)
// are written among the queued messages. Prints "ok" when every line came in order, as a
// message of its own, followed by the bestmove, and every Ping got its Pong.
constexpr std::string_view kPingingFloodClient = R"py(
import asyncio, json, sys, websockets
port, ticket, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/api/v1/socket" % port,
                                  origin="http://localhost:8788") as ws:
        await ws.send(json.dumps({"type": "authenticate", "ticket": ticket}))
        await ws.recv()
        await ws.send(json.dumps({"type": "open_engine", "request_id": "o", "engine_id": "flood"}))
        session = json.loads(await ws.recv())["session_id"]
        await ws.send(json.dumps({"type": "search", "session_id": session, "search_id": "f",
                                  "position_id": "p", "limit": {"kind": "depth", "plies": 30},
                                  "fen": "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"}))
        assert json.loads(await ws.recv())["type"] == "search_started"
        pongs = []
        for i in range(count):
            message = json.loads(await ws.recv())
            assert message["type"] == "info", message
            assert message["info"]["nodes"] == i * 1000, (i, message)
            if i % 100 == 0:
                pongs.append(await ws.ping())
        assert json.loads(await ws.recv())["type"] == "bestmove"
        await asyncio.wait_for(asyncio.gather(*pongs), 60)
        print("ok", len(pongs))
asyncio.run(main())
)py";

// Far more than the socket buffers of a client that reads nothing can take.
constexpr int kDelugeLines = 60000;

// 20 string options of 4,000 bytes each: about 80 KB of engine_opened message.
constexpr int kWideOptions = 20;
std::string wide_default(int i) { return std::string(4000, static_cast<char>('a' + i)); }

// The suite's service has generous time limits. The tests of the authentication and idle time
// limits use a second service with short ones (started when first needed).
class SocketServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    behaviour_dir_ = new TempDir();
    const auto behaviour = behaviour_dir_->path() / "stubborn.json";
    std::ofstream(behaviour) << R"({"ignore_quit": true, "infinite": ["info depth 1 pv e2e4"]})";
    const auto flood = behaviour_dir_->path() / "flood.json";
    std::ofstream(flood) << json{
        {"flood", {{"count", kFloodLines}, {"pv_moves", {"e2e4", "e7e5"}}}}};
    const auto quitter = behaviour_dir_->path() / "quitter.json";
    std::ofstream(quitter) << R"({"exit_on": "go depth 5"})";
    const auto early_quitter = behaviour_dir_->path() / "early-quitter.json";
    std::ofstream(early_quitter) << R"({"exit_on": "ucinewgame"})";
    const auto deluge = behaviour_dir_->path() / "deluge.json";
    std::ofstream(deluge) << json{
        {"flood", {{"count", kDelugeLines}, {"pv_moves", {"e2e4", "e7e5"}}}}};
    // Options whose engine_opened message is longer than a 16-bit frame length can state.
    json wide_uci = json::array({"id name Wide", "id author Tests"});
    for (int i = 0; i < kWideOptions; ++i) {
      wide_uci.push_back("option name S" + std::to_string(i) + " type string default " +
                         wide_default(i));
    }
    const auto wide = behaviour_dir_->path() / "wide.json";
    std::ofstream(wide) << json{{"uci", wide_uci}};
    const std::string script =
        std::string(PELLUCOR_SOURCE_DIR) + "/tests/server/engine/scripts/fake_engine.py";
    ServerOptions options;
    options.edit_config = [&](json& config) {
      config["allowed_origins"].push_back(kOtherOrigin);
      config["limits"]["requests_per_minute"] = 10000;
      config["limits"]["authentication_timeout_seconds"] = 60;
      config["limits"]["idle_timeout_seconds"] = 300;
      config["limits"]["max_connections"] = 4;
      config["engine_limits"]["max_processes"] = 2;
      config["engine_limits"]["handshake_ms"] = 10000;
      config["engine_limits"]["stop_ms"] = 300;
      config["engines"] = json::array(
          {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}},
           {{"id", "stubborn"},
            {"label", "Stubborn"},
            {"executable", "/usr/bin/python3"},
            {"args", {script, behaviour.string()}}},
           {{"id", "flood"},
            {"label", "Flood"},
            {"executable", "/usr/bin/python3"},
            {"args", {script, flood.string()}}},
           {{"id", "quitter"},
            {"label", "Quitter"},
            {"executable", "/usr/bin/python3"},
            {"args", {script, quitter.string()}}},
           {{"id", "early-quitter"},
            {"label", "Early quitter"},
            {"executable", "/usr/bin/python3"},
            {"args", {script, early_quitter.string()}}},
           {{"id", "deluge"},
            {"label", "Deluge"},
            {"executable", "/usr/bin/python3"},
            {"args", {script, deluge.string()}}},
           {{"id", "wide"},
            {"label", "Wide"},
            {"executable", "/usr/bin/python3"},
            {"args", {script, wide.string()}}}});
    };
    std::string error;
    server_ = RunningServer::start(std::move(options), &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete strict_server_;
    delete server_;
    delete behaviour_dir_;
  }

  // The service with a one-second authentication limit and a four-second idle limit.
  static RunningServer& strict_server() {
    if (strict_server_ == nullptr) {
      ServerOptions options;
      options.edit_config = [](json& config) {
        config["allowed_origins"].push_back(kOtherOrigin);
        config["limits"]["requests_per_minute"] = 10000;
        config["limits"]["authentication_timeout_seconds"] = 1;
        config["limits"]["idle_timeout_seconds"] = 4;
      };
      std::string error;
      strict_server_ = RunningServer::start(std::move(options), &error).release();
      EXPECT_NE(strict_server_, nullptr) << error;
    }
    return *strict_server_;
  }
  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_TRUE(no_engine_left(server_->pid()));
    }
  }

  // An authenticated client. The ticket comes first, so that the authentication follows the
  // upgrade at once. A connection of an earlier test may still be closing on the shared service
  // (its slot comes back once the service has seen the close): the connection limit is waited
  // out.
  static std::unique_ptr<Client> session(RunningServer& server = *server_) {
    const std::string ticket = issue_ticket(server);
    std::unique_ptr<Client> client;
    bool connected = false;
    EXPECT_TRUE(wait_until([&] {
      client = std::make_unique<Client>();
      connected = client->connect(server.port());
      return connected || client->http_status() != 429;
    }));
    EXPECT_TRUE(connected) << client->http_status();
    EXPECT_TRUE(authenticate(*client, ticket));
    return client;
  }

  // Opens `engine_id`. A session that ends with its connection stops its engine afterwards, so
  // an engine of an earlier test may still hold a process slot: the process limit is waited out.
  static std::string open_engine(Client& client, const std::string& engine_id) {
    json opened;
    EXPECT_TRUE(wait_until([&] {
      client.send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", engine_id}});
      opened = client.receive();
      return opened != error_of("busy", "Server engine process limit reached");
    }));
    EXPECT_EQ(opened.value("type", ""), "engine_opened") << opened.dump();
    return opened.value("session_id", "");
  }

  static json search(const std::string& session_id, const std::string& search_id,
                     const json& limit) {
    return {{"type", "search"},       {"session_id", session_id},
            {"search_id", search_id}, {"position_id", "p-" + search_id},
            {"fen", kStartFen},       {"moves", {"e2e4"}},
            {"limit", limit}};
  }

  static RunningServer* server_;
  static RunningServer* strict_server_;
  static TempDir* behaviour_dir_;
};
RunningServer* SocketServer::server_ = nullptr;
RunningServer* SocketServer::strict_server_ = nullptr;
TempDir* SocketServer::behaviour_dir_ = nullptr;

TEST_F(SocketServer, AuthenticatesOnceAndAnswersPing) {
  auto client = session();
  client->send({{"type", "ping"}, {"request_id", "r-1"}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", "r-1"}}));
  client->send({{"type", "ping"}, {"request_id", std::string(129, 'a')}});
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Invalid request"));
  client->send_text("not json");
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Invalid request"));
  // A message's member given twice is answered as any message that does not decode.
  client->send_text(R"({"type":"ping","request_id":"r","request_id":"s"})");
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Invalid request"));
  client->send({{"type", "authenticate"}, {"ticket", "x"}});
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Invalid request"));
  client->send({{"type", "close_engine"}, {"session_id", "x"}});
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Unknown engine session"));
  client->send({{"type", "set_option"},
                {"session_id", "x"},
                {"request_id", "a b"},
                {"name", "Hash"},
                {"value", "1"}});
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Invalid option request ID"));
  client->send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "nope"}});
  EXPECT_EQ(client->receive(), error_of("invalid_request", "Unknown engine ID"));
}

// Messages of each of the three frame length forms (7 bits, 16 bits, 64 bits) arrive whole and
// leave the stream framed for the next one.
TEST_F(SocketServer, MessagesOfEveryFrameLengthArriveWhole) {
  auto client = session();
  client->send({{"type", "ping"}, {"request_id", "short"}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", "short"}}));
  client->send({{"type", "ping"}, {"request_id", std::string(128, 'm')}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", std::string(128, 'm')}}));
  client->send({{"type", "open_engine"}, {"request_id", "o-1"}, {"engine_id", "wide"}});
  const json opened = client->receive();
  ASSERT_EQ(opened.value("type", ""), "engine_opened") << opened.dump().substr(0, 200);
  ASSERT_GT(opened.dump().size(), 65535u);
  const json& options = opened.at("engine").at("options");
  ASSERT_EQ(options.size(), static_cast<std::size_t>(kWideOptions));
  for (int i = 0; i < kWideOptions; ++i) {
    EXPECT_EQ(options[static_cast<std::size_t>(i)].value("default", ""), wide_default(i)) << i;
  }
  client->send({{"type", "ping"}, {"request_id", "after"}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", "after"}}));
  client->send({{"type", "close_engine"}, {"session_id", opened.value("session_id", "")}});
  EXPECT_EQ(client->receive().value("type", ""), "engine_closed");
}

TEST_F(SocketServer, RefusedAuthenticationsGetUnauthorizedAndClose) {
  RunningServer& server = strict_server();
  const json refusal = error_of("unauthorized", "Valid connection ticket required");
  const std::string used = issue_ticket(server);
  {
    Client first;
    ASSERT_TRUE(first.connect(server.port()));
    ASSERT_TRUE(authenticate(first, used));
  }
  struct Case {
    std::string name;
    std::string origin;
    std::function<void(Client&)> first_frame;
  };
  const std::string foreign = issue_ticket(server, kOtherOrigin);
  const std::vector<Case> cases = {
      {"reused ticket", kOrigin,
       [&](Client& c) {
         c.send({{"type", "authenticate"}, {"ticket", used}});
       }},
      {"ticket of another origin", kOrigin,
       [&](Client& c) {
         c.send({{"type", "authenticate"}, {"ticket", foreign}});
       }},
      {"ping message", kOrigin,
       [](Client& c) {
         c.send({{"type", "ping"}, {"request_id", "r"}});
       }},
      {"extra member", kOrigin,
       [&](Client& c) {
         c.send({{"type", "authenticate"}, {"ticket", issue_ticket(server)}, {"x", 1}});
       }},
      {"ping frame", kOrigin, [](Client& c) { c.send_ping(); }},
      {"binary frame", kOrigin, [](Client& c) { c.send_binary("{}"); }},
      {"nothing within the time limit", kOrigin, [](Client&) {}},
  };
  for (const auto& c : cases) {
    Client client;
    ASSERT_TRUE(client.connect(server.port(), c.origin)) << c.name;
    c.first_frame(client);
    EXPECT_EQ(client.receive(), refusal) << c.name;
    EXPECT_TRUE(client.receive().contains("closed")) << c.name;
  }
  // The foreign ticket still works from its own origin.
  Client own;
  ASSERT_TRUE(own.connect(server.port(), kOtherOrigin));
  EXPECT_TRUE(authenticate(own, foreign));
}

TEST_F(SocketServer, UpgradeRefusals) {
  struct Case {
    std::string request;
    std::string expected;
  };
  const std::string head =
      "GET /api/v1/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kOrigin) + "\r\n";
  const std::string good_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<Case> cases = {
      {head + "Connection: Upgrade\r\n" + good_key + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {head + "Connection: keep-alive\r\nUpgrade: websocket\r\n" + good_key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {head + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {head + "Connection: Upgrade\r\nUpgrade: websocket\r\n" + good_key +
           "Sec-WebSocket-Version: 12\r\n\r\n",
       "HTTP/1.1 400"},
      {"GET /api/v1/socket HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kOrigin) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + good_key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 426"},
      {head + "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n" + good_key +
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_response(server_->port(), c.request);
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
    if (c.expected.ends_with("400")) {
      EXPECT_NE(answer.find(R"({"code":"invalid_request","message":"Malformed request"})"),
                std::string::npos)
          << answer;
    }
    if (c.expected.ends_with("426")) {
      EXPECT_NE(
          answer.find("WebSocket request couldn't be upgraded since no upgrade state was present"),
          std::string::npos);
    }
    if (c.expected.ends_with("101")) {
      EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
      EXPECT_NE(answer.find("X-Pellucor-Engine-Busy"), std::string::npos) << answer;
    }
  }
  HttpRequest post_request;
  post_request.method = "POST";
  post_request.target = "/api/v1/socket";
  post_request.headers = {{"Origin", kOrigin}};
  const auto post = http_request(server_->port(), post_request);
  EXPECT_EQ(post.status, 405);
}

TEST_F(SocketServer, ConnectionLimit) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 4; ++i) open.push_back(session());
  Client refused;
  EXPECT_FALSE(refused.connect(server_->port()));
  EXPECT_EQ(refused.http_status(), 429U);
  const auto raw = raw_response(
      server_->port(),
      "GET /api/v1/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kOrigin) +
          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_NE(raw.find(R"({"code":"busy","message":"Connection limit reached"})"), std::string::npos)
      << raw;
  open.back()->close();
  open.pop_back();
  // The slot comes back once the service has seen the close.
  EXPECT_TRUE(wait_until([&] {
    Client again;
    return again.connect(server_->port());
  }));
}

TEST_F(SocketServer, IdleSessionClosesWithoutError) {
  auto client = session(strict_server());
  EXPECT_TRUE(client->receive().contains("closed"));
}

TEST_F(SocketServer, OversizedMessageEndsSession) {
  auto client = session();
  client->send({{"type", "ping"}, {"request_id", std::string(5000, 'a')}});
  EXPECT_TRUE(client->receive().contains("closed"));
}

TEST_F(SocketServer, StockfishOpenSearchCancelClose) {
  auto client = session();
  const std::string id = open_engine(*client, "sf");
  ASSERT_EQ(id.size(), 32U);

  client->send({{"type", "set_option"},
                {"session_id", id},
                {"request_id", "q-1"},
                {"name", "Hash"},
                {"value", "16"}});
  EXPECT_EQ(client->receive(),
            (json{{"type", "option_set"}, {"session_id", id}, {"request_id", "q-1"}}));
  client->send({{"type", "set_option"},
                {"session_id", id},
                {"request_id", "q-2"},
                {"name", "Threads"},
                {"value", "64"}});
  EXPECT_EQ(client->receive().value("type", ""), "error");

  const std::vector<json> limits = {
      {{"kind", "depth"}, {"plies", 6}},
      {{"kind", "nodes"}, {"nodes", 20000}},
      {{"kind", "time"}, {"milliseconds", 100}},
      {{"kind", "clock"},
       {"white_ms", 1000},
       {"black_ms", 1000},
       {"white_increment_ms", 0},
       {"black_increment_ms", 0}},
  };
  int n = 0;
  for (const auto& limit : limits) {
    const std::string search_id = "s-" + std::to_string(++n);
    client->send(search(id, search_id, limit));
    EXPECT_EQ(client->receive(), (json{{"type", "search_started"},
                                       {"session_id", id},
                                       {"search_id", search_id},
                                       {"position_id", "p-" + search_id}}));
    const auto messages = client->receive_until("bestmove");
    ASSERT_GE(messages.size(), 2U) << limit.dump();
    EXPECT_EQ(messages.front().value("type", ""), "info");
    EXPECT_EQ(messages.back().value("search_id", ""), search_id);
    EXPECT_TRUE(messages.back().at("bestmove").is_string());
  }

  client->send(search(id, "inf", {{"kind", "infinite"}}));
  EXPECT_EQ(client->receive().value("type", ""), "search_started");
  client->send(search(id, "second", {{"kind", "depth"}, {"plies", 1}}));
  auto busy = client->receive_until("error");
  EXPECT_EQ(busy.back(),
            error_of("busy", "Engine is busy; cancel and drain the previous search first"));
  client->send({{"type", "set_option"},
                {"session_id", id},
                {"request_id", "q-3"},
                {"name", "Hash"},
                {"value", "16"}});
  auto refused = client->receive_until("error");
  EXPECT_EQ(refused.back().value("message", ""),
            "Stop the current search before running an engine action");
  client->send({{"type", "cancel"}, {"session_id", id}, {"search_id", "other"}});
  EXPECT_EQ(client->receive_until("error").back().value("message", ""),
            "Cancel does not match the active search");
  client->send({{"type", "cancel"}, {"session_id", id}, {"search_id", "inf"}});
  const auto cancelled = client->receive_until("cancelled");
  EXPECT_EQ(cancelled.back(),
            (json{{"type", "cancelled"}, {"session_id", id}, {"search_id", "inf"}}));
  client->send({{"type", "cancel"}, {"session_id", id}, {"search_id", "none"}});
  EXPECT_EQ(client->receive(),
            (json{{"type", "cancelled"}, {"session_id", id}, {"search_id", "none"}}));

  client->send({{"type", "open_engine"}, {"request_id", "o-2"}, {"engine_id", "sf"}});
  EXPECT_EQ(client->receive(),
            error_of("invalid_request", "Close the current engine before opening another"));
  client->send({{"type", "close_engine"}, {"session_id", id}});
  EXPECT_EQ(client->receive(), (json{{"type", "engine_closed"}, {"session_id", id}}));
  EXPECT_TRUE(no_engine_left(server_->pid()));
}

TEST_F(SocketServer, EngineProcessLimitAndCloseDuringSearch) {
  auto first = session();
  const std::string a = open_engine(*first, "sf");
  auto second = session();
  const std::string b = open_engine(*second, "sf");
  auto third = session();
  third->send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "sf"}});
  EXPECT_EQ(third->receive(), error_of("busy", "Server engine process limit reached"));
  first->send(search(a, "x", {{"kind", "infinite"}}));
  EXPECT_EQ(first->receive().value("type", ""), "search_started");
  first->send({{"type", "close_engine"}, {"session_id", a}});
  const auto closing = first->receive_until("engine_closed");
  for (const auto& message : closing) {
    EXPECT_NE(message.value("type", ""), "bestmove");
    EXPECT_NE(message.value("type", ""), "cancelled");
  }
  EXPECT_EQ(closing.back(), (json{{"type", "engine_closed"}, {"session_id", a}}));
  // The closed engine's slot is free once the close is acknowledged: the next open takes it at
  // once, without waiting.
  third->send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "sf"}});
  const auto reopened = third->receive();
  EXPECT_EQ(reopened.value("type", ""), "engine_opened") << reopened.dump();
  second->send({{"type", "close_engine"}, {"session_id", b}});
  EXPECT_EQ(second->receive(), (json{{"type", "engine_closed"}, {"session_id", b}}));
  const std::string c = reopened.value("session_id", "");
  third->send({{"type", "close_engine"}, {"session_id", c}});
  EXPECT_EQ(third->receive(), (json{{"type", "engine_closed"}, {"session_id", c}}));
}

TEST_F(SocketServer, EngineIgnoringStopFailsAtTheCancelDeadline) {
  auto client = session();
  const std::string id = open_engine(*client, "stubborn");
  client->send(search(id, "inf", {{"kind", "infinite"}}));
  EXPECT_EQ(client->receive().value("type", ""), "search_started");
  client->send({{"type", "cancel"}, {"session_id", id}, {"search_id", "inf"}});
  const auto messages = client->receive_until("error");
  EXPECT_EQ(messages.back(),
            error_of("engine_failed", "Engine search or cancellation deadline exceeded"));
  // The session goes on without its engine.
  client->send({{"type", "ping"}, {"request_id", "after"}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", "after"}}));
}

TEST(SocketShutdown, OpenSessionsDrainAndLeaveNoEngine) {
  ServerOptions options;
  options.edit_config = [](json& config) {
    config["engines"] = json::array(
        {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  };
  std::string error;
  auto server = RunningServer::start(std::move(options), &error);
  ASSERT_TRUE(server) << error;
  Client client;
  ASSERT_TRUE(client.connect(server->port()));
  ASSERT_TRUE(authenticate(client, issue_ticket(*server)));
  client.send({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "sf"}});
  const auto opened = client.receive();
  ASSERT_EQ(opened.value("type", ""), "engine_opened");
  client.send({{"type", "search"},
               {"session_id", opened.at("session_id")},
               {"search_id", "s"},
               {"position_id", "p"},
               {"fen", kStartFen},
               {"limit", {{"kind", "infinite"}}}});
  EXPECT_EQ(client.receive().value("type", ""), "search_started");
  const auto engines = children_of(server->pid());
  EXPECT_FALSE(engines.empty());
  const auto stopped = server->stop();
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_TRUE(server->wait_for_event("stopped"));
  // The session ended with a Close frame and no error message.
  for (;;) {
    const auto message = client.receive();
    if (message.contains("closed")) break;
    EXPECT_NE(message.value("type", ""), "error") << message.dump();
  }
  for (const pid_t engine : engines) {
    EXPECT_TRUE(wait_until([&] {
      return !std::filesystem::exists("/proc/" + std::to_string(engine));
    })) << engine;
  }
}

TEST_F(SocketServer, PingFramesKeepASessionOpenPastTheIdleLimit) {
  auto client = session(strict_server());
  // Half again the idle limit of 4 s, with a Ping frame every half second (the pacing is the
  // subject).
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 6s) {
    client->send_ping();
    std::this_thread::sleep_for(500ms);
  }
  client->send({{"type", "ping"}, {"request_id", "alive"}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", "alive"}}));
  // Quiet from here on: the limit passes and the session closes, still without an error.
  EXPECT_TRUE(client->receive().contains("closed"));
}

TEST_F(SocketServer, MessagesOverTheSizeLimitAreRefusedWithAPlainClose) {
  const json refusal = error_of("unauthorized", "Valid connection ticket required");
  struct Case {
    std::string name;
    std::vector<std::size_t> frames;
  };
  const std::vector<Case> cases = {
      {"one frame one byte over", {kMessageLimit + 1}},
      {"frames adding up to one byte over", {2000, 2000, 97}},
      {"a last frame one byte past the limit", {kMessageLimit, 1}},
      {"one frame far over", {16 * kMessageLimit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (const auto size : c.frames) total += size;
    const std::string text = ping_of_size(total);
    {
      // As the first message: the ticket refusal, then a Close without status.
      Client client;
      ASSERT_TRUE(client.connect(server_->port()));
      client.send_fragments(text, c.frames);
      EXPECT_EQ(client.receive(), refusal);
      EXPECT_EQ(client.receive_close_status(), kCloseWithoutStatus);
    }
    {
      // Inside a session: only a Close without status, no error message.
      auto client = session();
      client->send_fragments(text, c.frames);
      EXPECT_EQ(client->receive_close_status(), kCloseWithoutStatus);
    }
  }
}

TEST_F(SocketServer, MessagesOfExactlyTheSizeLimitAreRead) {
  // A valid first message of the largest size: an `authenticate` padded with JSON whitespace.
  Client first;
  ASSERT_TRUE(first.connect(server_->port()));
  std::string authenticate =
      json{{"type", "authenticate"}, {"ticket", issue_ticket(*server_)}}.dump();
  authenticate.insert(1, kMessageLimit - authenticate.size(), ' ');
  first.send_fragments(authenticate, {kMessageLimit});
  EXPECT_EQ(first.receive(), (json{{"type", "ready"}, {"protocol_version", "1"}}));

  auto client = session();
  const std::string text = ping_of_size(kMessageLimit);
  for (const auto& frames : std::vector<std::vector<std::size_t>>{
           {kMessageLimit}, {kMessageLimit, 0}, {1, kMessageLimit - 1}}) {
    client->send_fragments(text, frames);
    EXPECT_EQ(client->receive(), error_of("invalid_request", "Invalid request"));
  }
  client->send({{"type", "ping"}, {"request_id", "still-open"}});
  EXPECT_EQ(client->receive(), (json{{"type", "pong"}, {"request_id", "still-open"}}));
}

TEST_F(SocketServer, EveryLineOfAFloodArrivesInOrderAsAMessageOfItsOwn) {
  auto client = session();
  const std::string id = open_engine(*client, "flood");
  // From the initial position, where the engine's bestmove e2e4 is legal.
  json request = search(id, "f", {{"kind", "depth"}, {"plies", 30}});
  request.erase("moves");
  client->send(request);
  EXPECT_EQ(client->receive().value("type", ""), "search_started");
  // receive() parses each WebSocket message as one JSON value, so two messages sent as one
  // would not parse.
  const auto messages = client->receive_until("bestmove");
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kFloodLines) + 1) << messages.back().dump();
  for (int i = 0; i < kFloodLines; ++i) {
    const auto& message = messages[static_cast<std::size_t>(i)];
    ASSERT_EQ(message.value("type", ""), "info") << i << ": " << message.dump();
    const json expected = {
        {"depth", i % 30 + 1},
        {"nodes", i * 1000},
        {"multipv", 1},
        {"score",
         {{"kind", "cp"}, {"value", i % 50}, {"perspective", "side_to_move"}, {"bound", nullptr}}},
        {"pv", {"e2e4", "e7e5"}}};
    ASSERT_EQ(message.at("info"), expected) << i;
  }
  EXPECT_EQ(messages.back(), (json{{"type", "bestmove"},
                                   {"session_id", id},
                                   {"search_id", "f"},
                                   {"position_id", "p-f"},
                                   {"bestmove", "e2e4"}}));
  client->send({{"type", "close_engine"}, {"session_id", id}});
  EXPECT_EQ(client->receive(), (json{{"type", "engine_closed"}, {"session_id", id}}));
}

TEST_F(SocketServer, AnIndependentClientThatPingsDuringAFloodGetsEveryLineAndEveryPong) {
  TempDir dir;
  const auto script = dir.path() / "client.py";
  std::ofstream(script) << kPingingFloodClient;
  const auto run =
      run_process("/usr/bin/python3", {script.string(), std::to_string(server_->port()),
                                       issue_ticket(*server_), std::to_string(kFloodLines)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ok " + std::to_string(kFloodLines / 100) + "\n") << run.err;
}

TEST_F(SocketServer, AClientThatStopsReadingIsGivenUpOnceASendTakesASecond) {
  auto client = session();
  const std::string id = open_engine(*client, "deluge");
  json request = search(id, "d", {{"kind", "depth"}, {"plies", 30}});
  request.erase("moves");
  client->send(request);
  // Nothing is read from here on: the socket's buffers fill, a send waits, and a second later
  // the session gives it up, which ends it and stops its engine.
  EXPECT_TRUE(wait_until([&] { return children_of(server_->pid()).empty(); }));
  // What was sent before arrives, then the end of the connection; never the bestmove.
  const auto messages = client->receive_until("bestmove");
  EXPECT_TRUE(messages.back().contains("closed")) << messages.back().dump();
  EXPECT_LT(messages.size(), static_cast<std::size_t>(kDelugeLines));
}

// An engine that exits is an engine failure however far its search had come: one error
// engine_failed, and the engine is gone from the session, which opens another.
TEST_F(SocketServer, AnEngineThatExitsFailsOnceAndANewOneOpens) {
  struct Case {
    std::string engine;
    bool new_game;
    std::vector<std::string> messages;  // any one of them
  } cases[] = {
      // At its "go": the end of its output.
      {"quitter", false, {"Engine process exited or output failed"}},
      // At "ucinewgame", while the search starts: the next command finds its input closed, or the
      // readiness exchange finds its output ended.
      {"early-quitter", true, {"Engine input closed", "Engine output closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto client = session();
    const std::string first = open_engine(*client, c.engine);
    json request = search(first, "q", {{"kind", "depth"}, {"plies", 5}});
    request["new_game"] = c.new_game;
    client->send(request);
    const json failed = client->receive_until("error").back();
    EXPECT_EQ(failed.value("code", ""), "engine_failed") << failed.dump();
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), failed.value("message", "")),
              c.messages.end())
        << failed.dump();
    client->send(search(first, "after", {{"kind", "depth"}, {"plies", 1}}));
    EXPECT_EQ(client->receive(), error_of("invalid_request", "Open an engine first"));
    const std::string second = open_engine(*client, c.engine);
    EXPECT_EQ(second.size(), 32U);
    EXPECT_NE(second, first);
    client->send({{"type", "close_engine"}, {"session_id", second}});
    EXPECT_EQ(client->receive(), (json{{"type", "engine_closed"}, {"session_id", second}}));
  }
}

}  // namespace
}  // namespace pellucor::test
