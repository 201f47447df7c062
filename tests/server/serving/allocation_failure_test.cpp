// Memory that runs out once, at a moment the test chooses, in a real pellucor-server: the
// preloaded shim (tests/testhooks/malloc_failure_shim.cpp) makes the n-th malloc, calloc or
// realloc after SIGUSR2 return NULL, as an exhausted heap would, for n = 1 to 40 after each of
// six moments: a new connection, an HTTP import, a JSON backup, an engine session over the
// WebSocket, a tablebase probe, a stop. Wherever that lands, the service either goes on serving
// (health and an archive read answer, and a stop then ends it with exit code 0) or ends as a
// failed run, with `startup_failed` and exit code 1, for a supervisor to restart. It never dies
// of a signal, never goes on listening without answering, never ignores a stop, never leaves an
// engine session without a word; an import stores exactly the games it acknowledged, and all or
// none of those of an import left unanswered.
//
// Each moment is a suite of its own, so that CTest runs them side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "archive/sqlite.hpp"
#include "serving/run_process.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"
#include "support/websocket.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// How long a service that still runs may take to answer again, or to act on a stop (whose own
// deadline is the default five seconds).
constexpr auto kAllocationAnswerDeadline = std::chrono::milliseconds(seconds(30));
// An engine session that gets nothing for this long has been left without a word.
constexpr auto kSilentSession = seconds(60);
constexpr int kLastFailingCall = 40;
// Games in the archive before the failure is armed, and games of the import that meets it.
constexpr std::uint64_t kStoredBefore = 3;
constexpr std::uint64_t kImportedGames = 10;
constexpr std::string_view kArmedLine = "malloc failure armed\n";
constexpr std::string_view kProbedPosition = "4k3/8/8/8/8/8/4P3/4K3%20w%20-%20-%200%201";

enum class Moment { connection, import, backup, engine_session, tablebase_probe, stop };

void PrintTo(Moment moment, std::ostream* out) {
  constexpr const char* kMomentNames[] = {"connection",     "import",          "backup",
                                          "engine session", "tablebase probe", "stop"};
  *out << kMomentNames[static_cast<int>(moment)];
}

// `count` games that no other call makes, each told apart by its players.
std::string new_games_pgn(const std::string& label, std::uint64_t count) {
  std::string pgn;
  for (std::uint64_t i = 0; i < count; ++i) {
    pgn += "[Event \"" + label + "\"]\n[White \"" + label + " " + std::to_string(i) +
           "\"]\n[Black \"B\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 *\n\n";
  }
  return pgn;
}

HttpResponse guarded(const RunningServer& server, const std::string& method,
                     const std::string& target, const std::string& body = {}) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = guarded_headers(server.owner_token());
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.timeout = kAllocationAnswerDeadline;
  return http_request(server.port(), request);
}

HttpResponse import_games(const RunningServer& server, const std::string& label,
                          std::uint64_t count) {
  return guarded(server, "POST", "/api/v1/archive/import",
                 json{{"pgn", new_games_pgn(label, count)}}.dump());
}

// Health answers, and so does an archive read: an archive whose lock a failure left held for
// good answers every read 500.
bool answers_with_archive(const RunningServer& server) {
  HttpRequest health;
  health.target = "/healthz";
  health.timeout = seconds(5);
  return http_request(server.port(), health).status == 200 &&
         guarded(server, "GET", "/api/v1/archive/stats").status == 200;
}

// The process ended as a failed run, not by a signal.
void expect_failed_run(const ProcessResult& ended) {
  EXPECT_EQ(ended.term_signal, 0) << ended.err;
  EXPECT_EQ(ended.exit_code, 1) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("\"startup_failed\""), std::string::npos) << ended.out;
}

// A stop ends the process within the deadline: orderly (exit 0), or as a failed run when the
// stop itself met the failure (or the failure, made by the service's own work, came first).
void expect_stops(RunningServer& server) {
  // A process that has ended already is not there to signal.
  (void)::kill(server.pid(), SIGTERM);
  const auto ended = server.wait_for_exit(kAllocationAnswerDeadline);
  ASSERT_TRUE(ended) << "the stop was ignored";
  if (ended->exit_code != 0) expect_failed_run(*ended);
  EXPECT_EQ(ended->term_signal, 0) << ended->err;
}

// After the moment: the service answers and then stops, or it has ended as a failed run.
void expect_answers_or_failed_run(RunningServer& server) {
  std::optional<ProcessResult> ended;
  const bool settled = wait_until(
      [&] {
        ended = server.wait_for_exit(std::chrono::milliseconds(0));
        return ended.has_value() || answers_with_archive(server);
      },
      kAllocationAnswerDeadline, std::chrono::milliseconds(100));
  ASSERT_TRUE(settled) << "the service listens but answers nobody";
  if (ended) {
    expect_failed_run(*ended);
  } else {
    expect_stops(server);
  }
}

// Sends SIGUSR2 and waits until the shim says it is armed: what follows is the moment.
void arm(RunningServer& server) {
  const auto armed_lines = [&] {
    const std::string err = server.error_output();
    std::size_t count = 0;
    for (auto at = err.find(kArmedLine); at != std::string::npos;
         at = err.find(kArmedLine, at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t before = armed_lines();
  ASSERT_EQ(::kill(server.pid(), SIGUSR2), 0);
  ASSERT_TRUE(wait_until([&] { return armed_lines() > before; })) << server.error_output();
}

// The next message of the session; records whether nothing came for kSilentSession.
json receive_or_silence(WebSocketClient& client, bool& silent) {
  const auto asked = std::chrono::steady_clock::now();
  json message = client.receive();
  if (message.value("closed", false) &&
      std::chrono::steady_clock::now() - asked >= kSilentSession) {
    silent = true;
  }
  return message;
}

// An engine session from the upgrade to the engine's close. It may end early, with an error or
// the connection's close, but never by going silent.
void run_engine_session(RunningServer& server, const std::string& ticket) {
  WebSocketClient client;
  if (!client.connect(server.port(), kTestOrigin, "/api/v1/socket", kSilentSession)) return;
  bool silent = false;
  const auto next = [&](const json& message, const std::string& wanted) -> std::optional<json> {
    client.send(message);
    for (;;) {
      json reply = receive_or_silence(client, silent);
      const std::string type = reply.value("type", "");
      if (type == wanted) return reply;
      if (type != "info" && type != "search_started") return std::nullopt;
    }
  };
  [&] {
    if (!next({{"type", "authenticate"}, {"ticket", ticket}}, "ready")) return;
    const auto opened =
        next({{"type", "open_engine"}, {"request_id", "o"}, {"engine_id", "sf"}}, "engine_opened");
    if (!opened) return;
    const std::string session = opened->value("session_id", "");
    if (!next({{"type", "search"},
               {"session_id", session},
               {"search_id", "s"},
               {"position_id", "p"},
               {"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
               {"moves", {"e2e4"}},
               {"limit", {{"kind", "depth"}, {"plies", 6}}}},
              "bestmove")) {
      return;
    }
    (void)next({{"type", "close_engine"}, {"session_id", session}}, "engine_closed");
  }();
  EXPECT_FALSE(silent) << "the engine session was left without a word";
}

std::int64_t stored_games(const fs::path& data_directory) {
  auto connection = archive::Connection::open(data_directory / "archive" / "archive.sqlite3",
                                              archive::OpenMode::read_write);
  if (!connection) {
    ADD_FAILURE() << connection.error().message;
    return -1;
  }
  auto count = connection->query_int("SELECT count(*) FROM games");
  EXPECT_TRUE(count) << count.error().message;
  return count.value_or(-1);
}

class AllocationFailureAt : public ::testing::TestWithParam<std::tuple<Moment, int>> {};

TEST_P(AllocationFailureAt, TheServiceAnswersOrEndsAsAFailedRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator takes the place of the one the shim fails";
#endif
  const auto [moment, n] = GetParam();
  ServerOptions options;
  options.env = {{"LD_PRELOAD", PELLUCOR_MALLOC_FAILURE_SHIM},
                 {"PELLUCOR_TEST_FAIL_ALLOCATION", std::to_string(n)}};
  options.edit_config = [](json& config) {
    config["automatic_import"] = false;
    config["tablebase_directories"] = {
        (fs::path(PELLUCOR_TEST_DATA) / "syzygy" / "tables").string()};
    config["engines"] = json::array(
        {{{"id", "sf"}, {"label", "Stockfish"}, {"executable", "/usr/games/stockfish"}}});
  };
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_NE(server, nullptr) << error;
  if (moment == Moment::import || moment == Moment::backup) {
    ASSERT_EQ(import_games(*server, "Before", kStoredBefore).status, 200);
  }
  const std::string ticket = moment == Moment::engine_session
                                 ? issue_socket_ticket(server->port(), server->owner_token())
                                 : std::string();
  // The loops are running once a request has been answered.
  ASSERT_TRUE(answers_with_archive(*server));
  arm(*server);

  std::optional<std::uint64_t> acknowledged;
  switch (moment) {
    case Moment::connection: {
      HttpRequest health;
      health.target = "/healthz";
      (void)http_request(server->port(), health);
      break;
    }
    case Moment::import: {
      const auto imported = import_games(*server, "Failing", kImportedGames);
      if (imported.status == 200) {
        acknowledged = json::parse(imported.body).value("imported", std::uint64_t{0});
      } else if (imported.status != 0) {
        acknowledged = 0;
      }
      break;
    }
    case Moment::backup:
      (void)guarded(*server, "GET", "/api/v1/archive/backup");
      break;
    case Moment::engine_session:
      run_engine_session(*server, ticket);
      break;
    case Moment::tablebase_probe:
      (void)guarded(*server, "GET", "/api/v1/tablebases/probe?fen=" + std::string(kProbedPosition));
      break;
    case Moment::stop:
      expect_stops(*server);
      return;
  }
  expect_answers_or_failed_run(*server);
  if (moment == Moment::import) {
    const std::int64_t stored = stored_games(server->data_directory()) - kStoredBefore;
    if (acknowledged) {
      EXPECT_EQ(stored, static_cast<std::int64_t>(*acknowledged));
    } else {
      // Unanswered: all or nothing, as the import's one transaction commits.
      EXPECT_TRUE(stored == 0 || stored == static_cast<std::int64_t>(kImportedGames)) << stored;
    }
  }
}

std::string failing_call_name(const ::testing::TestParamInfo<std::tuple<Moment, int>>& info) {
  return "n" + std::to_string(std::get<1>(info.param));
}

#define PELLUCOR_ALLOCATION_MOMENT(Suite, moment)                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                     \
      Suite, AllocationFailureAt,                                                               \
      ::testing::Combine(::testing::Values(moment), ::testing::Range(1, kLastFailingCall + 1)), \
      failing_call_name)

PELLUCOR_ALLOCATION_MOMENT(NewConnection, Moment::connection);
PELLUCOR_ALLOCATION_MOMENT(HttpImport, Moment::import);
PELLUCOR_ALLOCATION_MOMENT(JsonBackup, Moment::backup);
PELLUCOR_ALLOCATION_MOMENT(EngineSession, Moment::engine_session);
PELLUCOR_ALLOCATION_MOMENT(TablebaseProbe, Moment::tablebase_probe);
PELLUCOR_ALLOCATION_MOMENT(Stop, Moment::stop);

// Whatever reaches std::terminate (an exception in a noexcept function of a library, a thread left
// joinable) ends the process as a failed run, not by SIGABRT.
TEST(AllocationFailure, TerminateEndsTheProcessAsAFailedRun) {
  const auto ended = in_child_process_output([] {
    const std::vector<std::string> arguments{server_exe().string(), "--version"};
    (void)serving::run_process(arguments);
    std::fflush(stdout);
    std::terminate();
    return 0;
  });
  EXPECT_EQ(ended.exit_code, 1) << ended.out;
  EXPECT_NE(ended.out.find(json({{"event", "startup_failed"},
                                 {"fields", {{"message", serving::kTerminateWithoutException}}}})
                               .dump()),
            std::string::npos)
      << ended.out;
}

}  // namespace
}  // namespace pellucor::test
