// The code and status of the API's error answers, one situation of each route family at a time,
// as a client sees them on a running pellucor-server. The same code does not always come with
// the same status (a busy archive asks to retry later, a busy engine setup to wait for the one
// running), so the table names the situation, not only the code.
#include "frame/api_errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How a request presents itself to the guard.
enum class Sender { owner, no_origin, no_protocol, wrong_token };

// One row of the error table: the request to send, plus the status and error code the answer must
// carry. Situation is only the label shown when a check fails.
struct Case {
  std::string situation;
  std::string method;
  std::string target;
  std::string body;  // sent as JSON when not empty
  int status;
  std::string code;
  // Most rows come from the owner with every guard header present; each other sender breaks
  // exactly one header.
  Sender sender = Sender::owner;
};

// Starts from the full set of guarded headers for this server's owner token and removes or
// replaces one of them, so each non-owner case fails on a single guard rule.
Headers headers_of(const RunningServer& server, Sender sender) {
  Headers headers = guarded_headers(server.owner_token());
  const auto drop = [&headers](std::string_view name) {
    std::erase_if(headers, [name](const auto& header) { return header.first == name; });
  };
  switch (sender) {
    case Sender::owner:
      break;
    case Sender::no_origin:
      drop("Origin");
      break;
    case Sender::no_protocol:
      drop("X-Pellucor-Protocol");
      break;
    case Sender::wrong_token:
      drop("Authorization");
      // The real Authorization header is removed first, so the request carries only the wrong
      // bearer token and not two.
      headers.emplace_back("Authorization", "Bearer not-the-owner");
      break;
  }
  return headers;
}

// Builds the request from a row. A JSON content type is added only when the row has a body, so
// rows that put a body on a bodiless route still send it as JSON.
HttpResponse send(const RunningServer& server, const Case& c) {
  HttpRequest request;
  request.method = c.method;
  request.target = c.target;
  request.headers = headers_of(server, c.sender);
  if (!c.body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = c.body;
  }
  return http_request(server.port(), request);
}

// The answer carries exactly the expected status and the JSON error body with that code.
void expect_answer(const RunningServer& server, const Case& c) {
  // Labels every failure below with the row's situation, since one test runs many rows through
  // here.
  SCOPED_TRACE(c.situation);
  const auto response = send(server, c);
  EXPECT_EQ(response.status, c.status) << response.body << response.error;
  EXPECT_EQ(response.header("Content-Type"), "application/json") << response.body;
  // Parsing without exceptions turns a non-JSON body into a discarded value, which the object
  // check then reports along with the raw body.
  const auto body = json::parse(response.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << response.body;
  EXPECT_EQ(body.value("code", ""), c.code) << response.body;
  // Only the code is compared exactly. The message text is free, so the check only asks that it be
  // present.
  EXPECT_TRUE(body.contains("message")) << response.body;
}

// Two servers are started once for the whole suite and shared by every test in it, so any state
// one test leaves on a server is seen by the tests that run after it.
class ApiErrorAnswers : public ::testing::Test {
 protected:
  // Suite state is held through static raw pointers made here and deleted in TearDownTestSuite,
  // because the fixture's ordinary members are rebuilt for each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir("api-errors");
    // The temporary folder is resolved with canonical, so the paths written into the configuration
    // and used in engine-file queries are absolute and free of symbolic links.
    const fs::path root = fs::canonical(dir_->path());
    tables_ = new fs::path(root / "tables");
    engines_ = new fs::path(root / "engines");
    fs::create_directories(*tables_);
    fs::create_directories(*engines_ / "one");
    // The engine is a copy of a stockfish binary that must already exist at this path on the test
    // machine; owner_all gives the copy execute permission.
    fs::copy_file("/usr/games/stockfish", *engines_ / "one" / "stockfish");
    fs::permissions(*engines_ / "one" / "stockfish", fs::perms::owner_all);

    ServerOptions options;
    options.env = {{"PELLUCOR_ENGINE_DIRECTORY", engines_->string()}};
    options.edit_config = [](json& config) {
      config["tablebase_directories"] = json::array({tables_->string()});
      // A limit of one pending ticket lets GuardAndFrame reach the busy answer with its second
      // ticket request.
      config["limits"]["max_pending_tickets"] = 1;
      // The single engine has the id one, which EngineRegistry uses for its stale-token row.
      config["engines"] =
          json::array({{{"id", "one"},
                        {"label", "one"},
                        {"executable", (*engines_ / "one" / "stockfish").string()}}});
    };
    std::string error;
    full_ = RunningServer::start(std::move(options), &error).release();
    // An ASSERT here only leaves SetUpTestSuite. The null check in SetUp is what stops each test
    // from using a server that did not start.
    ASSERT_NE(full_, nullptr) << error;

    ServerOptions bare;
    // The second server has its archive turned off and no tablebase folder, for the rows that need
    // a disabled service.
    bare.edit_config = [](json& config) { config["archive"] = nullptr; };
    bare_ = RunningServer::start(std::move(bare), &error).release();
    ASSERT_NE(bare_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    // The servers are deleted before the paths and the folder they use.
    delete bare_;
    delete full_;
    delete engines_;
    delete tables_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(full_ != nullptr && bare_ != nullptr); }

  static TempDir* dir_;
  static fs::path* tables_;
  static fs::path* engines_;
  static RunningServer* full_;  // archive, tablebase folder, one engine, one pending ticket
  static RunningServer* bare_;  // no archive, no tablebase folder
};

// Static data members declared in the class need these out-of-class definitions. They stay null
// until SetUpTestSuite runs.
TempDir* ApiErrorAnswers::dir_ = nullptr;
fs::path* ApiErrorAnswers::tables_ = nullptr;
fs::path* ApiErrorAnswers::engines_ = nullptr;
RunningServer* ApiErrorAnswers::full_ = nullptr;
RunningServer* ApiErrorAnswers::bare_ = nullptr;

TEST_F(ApiErrorAnswers, GuardAndFrame) {
  // Five thousand bytes is more than the downloads route accepts as a body, which gives the 413
  // row.
  const std::string big(5000, 'x');
  // Each guard row drops one header from an otherwise valid GET of capabilities, so the status
  // reflects that one rule. A body on a GET that takes none and a JSON array sent to the update
  // check are both invalid requests.
  const std::vector<Case> cases = {
      {"unknown endpoint", "GET", "/api/v1/nowhere", "", 404, "not_found"},
      {"method not routed", "DELETE", "/api/v1/capabilities", "", 405, "method_not_allowed"},
      {"origin not allowed", "GET", "/api/v1/capabilities", "", 403, "origin_denied",
       Sender::no_origin},
      {"protocol header missing", "GET", "/api/v1/capabilities", "", 426, "protocol_mismatch",
       Sender::no_protocol},
      {"owner credential wrong", "GET", "/api/v1/capabilities", "", 401, "unauthorized",
       Sender::wrong_token},
      {"body where none is accepted", "GET", "/api/v1/capabilities", "{}", 400, "invalid_request"},
      {"body over the limit", "POST", "/api/v1/engine-downloads", big, 413, "request_too_large"},
      {"update command with a body", "POST", "/api/v1/updates/check", "[]", 400, "invalid_request"},
      {"update command refused", "POST", "/api/v1/updates/install", "{}", 409,
       "update_unavailable"},
  };
  for (const auto& c : cases) expect_answer(*full_, c);

  // The preflight is sent without the guarded headers and asks for TRACE, which the route does not
  // allow, so the server answers with its own preflight code.
  HttpRequest preflight;
  preflight.method = "OPTIONS";
  preflight.target = "/api/v1/capabilities";
  preflight.headers = {{"Origin", kTestOrigin}, {"Access-Control-Request-Method", "TRACE"}};
  const auto denied = http_request(full_->port(), preflight);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(json::parse(denied.body, nullptr, false).value("code", ""), "preflight_denied");

  // The socket refuses another WebSocket version in the JSON form.
  HttpRequest upgrade;
  upgrade.target = "/api/v1/socket";
  upgrade.headers = {{"Origin", kTestOrigin},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                     {"Sec-WebSocket-Version", "8"}};
  const auto version = http_request(full_->port(), upgrade);
  EXPECT_EQ(version.status, 400);
  EXPECT_EQ(json::parse(version.body, nullptr, false).value("code", ""), "invalid_request");

  // One pending ticket is the limit here: the second is refused until the first is used.
  const Case ticket{"second pending ticket", "POST", "/api/v1/tickets", "", 429, "busy"};
  // The first ticket takes the only pending slot and must succeed, or the busy answer would not
  // prove the limit. The second request, sent through expect_answer, must then get 429 busy.
  ASSERT_EQ(send(*full_, ticket).status, 200);
  expect_answer(*full_, ticket);
}

TEST_F(ApiErrorAnswers, Tablebases) {
  const std::string probe = "/api/v1/tablebases/probe?fen=";
  // A query without fen is an invalid request, while a fen that does not read is an invalid
  // position. Spaces in the FEN are sent percent-encoded as %20.
  const std::vector<Case> cases = {
      {"probe without a position", "GET", "/api/v1/tablebases/probe?x=1", "", 400,
       "invalid_request"},
      {"position that does not read", "GET", probe + "nonsense", "", 400, "invalid_position"},
      {"too many pieces", "GET",
       probe + "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR%20w%20KQkq%20-%200%201", "", 400,
       "unsupported_position"},
      {"material not installed", "GET", probe + "4k3/8/8/8/8/8/8/4KQ2%20w%20-%20-%200%201", "", 422,
       "missing_table"},
  };
  for (const auto& c : cases) expect_answer(*full_, c);
  // On the bare server the whole tablebase service answers 503 disabled.
  expect_answer(*bare_, {"no tablebase folder", "GET", "/api/v1/tablebases", "", 503, "disabled"});
}

TEST_F(ApiErrorAnswers, Archive) {
  // A real collection is created first, so the revision row has an existing id to send a wrong
  // revision to.
  HttpRequest create;
  create.method = "POST";
  create.target = "/api/v1/archive/collections";
  create.headers = guarded_headers(full_->owner_token());
  create.headers.emplace_back("Content-Type", "application/json");
  create.body = R"({"action":"create","name":"Errors"})";
  const auto created = http_request(full_->port(), create);
  ASSERT_EQ(created.status, 200) << created.body;
  // at throws if the answer has no id, so the test fails here rather than in the rows.
  const std::string id = json::parse(created.body).at("id");

  // The collection made above is not at revision 99, so the rename is refused with 409 conflict.
  // The unknown collection name in the path gives 404.
  const std::vector<Case> cases = {
      {"action without a collection", "POST", "/api/v1/archive/collections",
       R"({"action":"Create","name":"x"})", 400, "invalid_request"},
      {"collection not found", "POST", "/api/v1/archive/collections/nope",
       R"({"revision":1,"action":"delete"})", 404, "not_found"},
      {"revision changed", "POST", "/api/v1/archive/collections/" + id,
       R"({"revision":99,"action":"rename","name":"y"})", 409, "conflict"},
  };
  for (const auto& c : cases) expect_answer(*full_, c);
  // Unlike the tablebase service, a disabled archive answers 400 archive_disabled, not 503.
  expect_answer(*bare_,
                {"archive disabled", "GET", "/api/v1/archive/games", "", 400, "archive_disabled"});
}

TEST_F(ApiErrorAnswers, Backups) {
  // Every backup refusal here shares the code backup_failed and status 400: an unknown action, a
  // relative folder, and a backup on the server with no archive.
  const std::vector<Case> cases = {
      {"unknown backup action", "POST", "/api/v1/archive/backups",
       R"({"action":"bogus","file":""})", 400, "backup_failed"},
      {"relative backup folder", "POST", "/api/v1/archive/backups/settings",
       R"({"folder":"relative"})", 400, "backup_failed"},
  };
  for (const auto& c : cases) expect_answer(*full_, c);
  expect_answer(*bare_, {"backup without an archive", "POST", "/api/v1/archive/backups",
                         R"({"action":"backup","file":""})", 400, "backup_failed"});
}

TEST_F(ApiErrorAnswers, Downloads) {
  // An unknown package in the body is a bad request (400), while an unknown download id in the
  // path is 404.
  const std::vector<Case> cases = {
      {"package not in the catalog", "POST", "/api/v1/engine-downloads", R"({"package":"nope"})",
       400, "invalid_request"},
      {"download not found", "POST", "/api/v1/engine-downloads/nope/cancel", "{}", 404,
       "not_found"},
  };
  for (const auto& c : cases) expect_answer(*full_, c);
}

TEST_F(ApiErrorAnswers, EngineRegistry) {
  // A 32-character id passes the form check, so lookups with it reach the registry and get 404,
  // while the two-character zz is refused as malformed with 400.
  const std::string request_id(32, 'a');
  // Sent to engine one, the token here does not match, which gives the 409 conflict row; sent to
  // an unknown engine the same body gives 400 configuration.
  const std::string settings = R"({"token":"stale","label":"one","args":[],"options":{}})";
  // Saving an unknown request answers 409 cancelled rather than 404. The engine-files route
  // answers 403 for a folder outside the engines folder and 404 for a missing folder inside it.
  const std::vector<Case> cases = {
      {"request id of another form", "GET", "/api/v1/engine-registrations/zz", "", 400,
       "invalid_request"},
      {"validation not found", "GET", "/api/v1/engine-registrations/" + request_id, "", 404,
       "not_found"},
      {"cancel of an unknown request", "POST",
       "/api/v1/engine-registrations/" + request_id + "/cancel", "{}", 404, "not_found"},
      {"save of an unknown request", "POST", "/api/v1/engine-registrations/" + request_id + "/save",
       R"({"label":""})", 409, "cancelled"},
      {"executable missing", "POST", "/api/v1/engine-registrations",
       R"({"executable":"/nonexistent/engine","args":[]})", 400, "invalid_request"},
      {"folder outside the engines folder", "GET", "/api/v1/engine-files?path=/", "", 403,
       "forbidden"},
      {"folder missing", "GET", "/api/v1/engine-files?path=" + (*engines_ / "gone").string(), "",
       404, "not_found"},
      {"settings of an unknown engine", "GET", "/api/v1/engine-management/nope", "", 400,
       "unavailable"},
      {"save for an unknown engine", "POST", "/api/v1/engine-management/nope", settings, 400,
       "configuration"},
      {"save with a stale token", "POST", "/api/v1/engine-management/one", settings, 409,
       "conflict"},
      {"removal of an unknown engine", "POST", "/api/v1/engine-management/nope/remove",
       R"({"token":"x","delete_files":false})", 409, "remove_failed"},
  };
  for (const auto& c : cases) expect_answer(*full_, c);
}

// The same table where the statuses are defined, with the situations no request above reaches
// (a failed ticket, an unreadable configuration, a busy backup...).
TEST(ApiErrorKinds, EachSituationHasItsCodeAndStatus) {
  // Each row pairs an error kind with the code name and HTTP status it must carry.
  struct Row {
    frame::ErrorKind kind;
    std::string_view code;
    std::uint16_t status;
  };
  // One code can come with several statuses: invalid_request is 400, 414 or 431 by cause, busy is
  // 429 or 409, and configuration is 500 or 409.
  const Row rows[] = {
      {frame::kMalformedRequest, "invalid_request", 400},
      {frame::kTargetTooLong, "invalid_request", 414},
      {frame::kHeaderTooLarge, "invalid_request", 431},
      {frame::kTransferCodingUnsupported, "unsupported_transfer_coding", 501},
      {frame::kRequestTooLarge, "request_too_large", 413},
      {frame::kRequestTimeout, "request_timeout", 408},
      {frame::kMethodNotAllowed, "method_not_allowed", 405},
      {frame::kProtocolMismatch, "protocol_mismatch", 426},
      {frame::kOriginDenied, "origin_denied", 403},
      {frame::kPreflightDenied, "preflight_denied", 403},
      {frame::kUnauthorized, "unauthorized", 401},
      {frame::kForbidden, "forbidden", 403},
      {frame::kRateLimited, "rate_limited", 429},
      {frame::kNotFound, "not_found", 404},
      {frame::kConflict, "conflict", 409},
      {frame::kBusyRetryLater, "busy", 429},
      {frame::kBusyOneAtATime, "busy", 409},
      {frame::kShuttingDown, "shutting_down", 503},
      {frame::kTicketUnavailable, "internal_error", 500},
      {frame::kUpdateUnavailable, "update_unavailable", 409},
      {frame::kArchiveFailed, "archive_failed", 500},
      {frame::kBackupRefused, "backup_failed", 400},
      {frame::kTablebasesDisabled, "disabled", 503},
      {frame::kInvalidPosition, "invalid_position", 400},
      {frame::kUnsupportedPosition, "unsupported_position", 400},
      {frame::kProbeFailed, "probe_failed", 500},
      {frame::kRegistrationUnavailable, "unavailable", 503},
      {frame::kRegistrationStopping, "stopping", 503},
      {frame::kAlreadyRegistered, "already_registered", 409},
      {frame::kConfigurationUnreadable, "configuration", 500},
      {frame::kConfigurationNotSaved, "configuration", 409},
      {frame::kRegistrationCancelled, "cancelled", 409},
      {frame::kNotValidated, "not_validated", 409},
      {frame::kRemoveFailed, "remove_failed", 409},
      {frame::kNoPersistentConfiguration, "configuration", 409},
      {frame::kDownloadUnavailable, "download_unavailable", 409},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(errors::name(row.kind.code), row.code);
    EXPECT_EQ(row.kind.status, row.status) << row.code;
  }
  // The reply takes its status from the kind and writes a JSON body of the kind's code name and
  // the given message.
  const auto answer = frame::api_error_response(frame::kBusyOneAtATime, "Wait");
  EXPECT_EQ(answer.result_int(), 409u);
  EXPECT_EQ(answer.body(), R"({"code":"busy","message":"Wait"})");
}

TEST(ApiErrorKinds, ServiceErrorsByFamily) {
  using frame::ErrorFamily;
  struct Row {
    ErrorFamily family;
    errors::Code code;
    std::uint16_t status;
  };
  // The same service code maps by family. Busy is 429 for archive and tablebases but 409 for
  // backups, and not_found and archive_failed become 400 under backups.
  const Row rows[] = {
      {ErrorFamily::archive, errors::Code::busy, 429},
      {ErrorFamily::archive, errors::Code::conflict, 409},
      {ErrorFamily::archive, errors::Code::not_found, 404},
      {ErrorFamily::archive, errors::Code::archive_failed, 500},
      {ErrorFamily::archive, errors::Code::invalid_request, 400},
      {ErrorFamily::archive, errors::Code::unsupported_version, 400},
      {ErrorFamily::archive, errors::Code::archive_disabled, 400},
      {ErrorFamily::backups, errors::Code::busy, 409},
      {ErrorFamily::backups, errors::Code::backup_failed, 400},
      {ErrorFamily::backups, errors::Code::configuration, 400},
      {ErrorFamily::backups, errors::Code::invalid_request, 400},
      {ErrorFamily::backups, errors::Code::archive_failed, 400},
      {ErrorFamily::backups, errors::Code::not_found, 400},
      {ErrorFamily::tablebases, errors::Code::busy, 429},
      {ErrorFamily::tablebases, errors::Code::disabled, 503},
      {ErrorFamily::tablebases, errors::Code::invalid_position, 400},
      {ErrorFamily::tablebases, errors::Code::unsupported_position, 400},
      {ErrorFamily::tablebases, errors::Code::missing_table, 422},
      {ErrorFamily::tablebases, errors::Code::corrupt_table, 422},
      {ErrorFamily::engine_registry, errors::Code::not_found, 404},
      {ErrorFamily::engine_registry, errors::Code::forbidden, 403},
      {ErrorFamily::engine_registry, errors::Code::conflict, 409},
      {ErrorFamily::engine_registry, errors::Code::unavailable, 400},
      {ErrorFamily::engine_registry, errors::Code::configuration, 400},
      {ErrorFamily::engine_registry, errors::Code::invalid_options, 400},
      {ErrorFamily::engine_registry, errors::Code::too_many_files, 400},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(frame::error_status(row.family, row.code), row.status)
        << static_cast<int>(row.family) << " " << row.code;
  }
  // This overload takes its status from the family mapping, 422 here, and its message from the
  // coded error.
  const auto answer = frame::api_error_response(
      ErrorFamily::tablebases, errors::CodedError{errors::Code::missing_table, "Install it"});
  EXPECT_EQ(answer.result_int(), 422u);
  EXPECT_EQ(answer.body(), R"({"code":"missing_table","message":"Install it"})");
}

}  // namespace
}  // namespace pellucor::test
