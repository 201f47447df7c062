// The real pellucor-server on a loopback port, driven over HTTP: the guard and its headers,
// budgets, deadline and body limits, tickets, the frame's own routes, the update-pending gate,
// HTTP/2 refusal, and every way the service stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "json/json.hpp"
#include "support/events.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace pellucor::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// This is the origin the guard accepts. Successful and 401 answers must echo it in
// Access-Control-Allow-Origin.
constexpr const char* kOrigin = "http://localhost:8788";

// Without extra arguments the server uses RunningServer's own defaults. With extra arguments, the
// test builds the full command line itself around a freshly prepared data directory. It returns
// null if preparing that directory fails, and records a test failure if the server does not start.
std::unique_ptr<RunningServer> start_server(std::function<void(nlohmann::json&)> edit = nullptr,
                                            std::vector<std::string> extra_args = {}) {
  ServerOptions options;
  options.edit_config = std::move(edit);
  std::string error;
  if (!extra_args.empty()) {
    // Own data directory so the extra arguments can follow it.
    auto dir = std::make_shared<TempDir>();
    if (!prepare_data_directory(dir->path(), options.edit_config)) return nullptr;
    options.args = {"serve", "--data-dir", dir->path().string()};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    // Only the path string is stored in the arguments. This function-local static keeps each
    // TempDir alive for the rest of the test process, so the directory outlives the server that
    // uses it.
    static std::vector<std::shared_ptr<TempDir>> keep;
    keep.push_back(dir);
  }
  auto server = RunningServer::start(std::move(options), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// The tests edit this list by position. Index 0 is Origin, index 1 is X-Pellucor-Protocol, and the
// last entry is Authorization.
Headers authorised(const RunningServer& server) { return guarded_headers(server.owner_token()); }

HttpResponse call(const RunningServer& server, std::string method, std::string target,
                  Headers headers, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return http_request(server.port(), request);
}

// This rescans the whole output captured so far on every call. The comparison adds 1 for each
// matching line and 0 for the others.
std::size_t count_events(const RunningServer& server, std::string_view name) {
  std::size_t count = 0;
  for (const auto& line : parse_event_lines(server.output())) count += line.event == name;
  return count;
}

// Waits (bounded) until `count` request events have been written.
bool await_request_events(const RunningServer& server, std::size_t count) {
  (void)wait_until([&] { return count_events(server, "request") >= count; });
  // The wait's outcome is ignored. The exact comparison that follows fails both when events are
  // missing and when extra ones appeared, so requests that should log nothing are checked too.
  return count_events(server, "request") == count;
}

// Every guard and router error must be a JSON object with exactly the two members "code" and
// "message".
void expect_error(const HttpResponse& response, int status, std::string_view code,
                  std::optional<std::string_view> message = std::nullopt) {
  EXPECT_EQ(response.status, status) << response.body << response.error;
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  auto body = pellucor::json::read_json(response.body);
  ASSERT_TRUE(body) << response.body;
  ASSERT_TRUE(body->is_object());
  EXPECT_EQ(body->size(), 2u);
  EXPECT_EQ((*body)["code"], code);
  if (message) {
    EXPECT_EQ((*body)["message"], *message);
  }
}

// A connection that sends a request in parts, for slow-body tests.
class SlowClient {
 public:
  // The connection is made synchronously to IPv4 loopback. Only blocking calls are used, so io_ is
  // never run.
  explicit SlowClient(unsigned short port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // The local port identifies this connection to server_has_read.
  unsigned short local_port() const { return socket_.local_endpoint().port(); }
  // Reads until `marker` has arrived; what follows it stays for later reads.
  std::string read_until(const std::string& marker) {
    boost::system::error_code error;
    // read_until may pull bytes past the marker into pending_. In that case `size` covers only the
    // data up to and including the marker. On an error such as the peer closing first, everything
    // buffered is returned instead.
    const auto size =
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(pending_), marker, error);
    std::string out = pending_.substr(0, error ? pending_.size() : size);
    pending_.erase(0, out.size());
    return out;
  }
  // Bytes left over from read_until come first. The read then continues until end of stream or an
  // error, which is ignored, so the result is everything the server sent before closing.
  std::string read_all() {
    std::string out = std::move(pending_);
    pending_.clear();
    boost::system::error_code error;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(out), error);
    return out;
  }

 private:
  // io_ is declared before socket_ because socket_ is constructed from it. Members are destroyed
  // in reverse order, so the socket goes before its context.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

class SharedServer : public ::testing::Test {
 protected:
  // One server serves the whole suite. The high request rate keeps tests from throttling each
  // other. Only three pending tickets are allowed, so only the ticket test may issue any. The
  // archive is disabled, and the single engine's label contains quotes to check escaping.
  static void SetUpTestSuite() {
    server_ =
        start_server([](nlohmann::json& config) {
          config["limits"]["requests_per_minute"] = 10000;
          config["limits"]["max_pending_tickets"] = 3;
          config["limits"]["request_timeout_seconds"] = 60;
          config["archive"] = nullptr;  // these answers are those of a service without archive
          config["engines"] = nlohmann::json::array(
              {{{"id", "true-engine"}, {"label", "True \"Engine\""}, {"executable", "/bin/true"}}});
        }).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Each test stops at once if the shared server failed to start.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static RunningServer* server_;
};
RunningServer* SharedServer::server_ = nullptr;

// Even with a foreign Origin, the health paths answer 200 with no CORS or Cache-Control headers.
// The query on "/readyz?x=1" is ignored.
TEST_F(SharedServer, HealthPathsBypassTheGuardAndWriteNoEvent) {
  const auto before = count_events(*server_, "request");
  for (const char* path : {"/healthz", "/readyz", "/readyz?x=1"}) {
    const auto response = http_get(server_->port(), path, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(response.header("Cache-Control"), "");
    EXPECT_EQ(response.body,
              std::string(path) == "/healthz" ? R"({"status":"ok"})" : R"({"status":"ready"})");
  }
  // "/healthz/" is an ordinary guarded path.
  expect_error(http_get(server_->port(), "/healthz/", {{"Origin", "http://evil.example"}}), 403,
               "origin_denied");
  // With valid headers, "/healthz/" gets past the guard and reaches the router's fallback.
  const auto fallback = call(*server_, "GET", "/healthz/", authorised(*server_));
  expect_error(fallback, 404, "not_found", "Unknown endpoint");
  // Only the fallback request adds an event. Health answers and the origin refusal write none.
  EXPECT_TRUE(await_request_events(*server_, before + 1));

  // The healthcheck subcommand run against a ready service exits 0.
  const auto check = run_server({"healthcheck", "--address", server_->address()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST_F(SharedServer, OriginProtocolAndCredentialAreRequired) {
  const auto before = count_events(*server_, "request");
  // A missing origin, a trailing slash and an upper-case scheme are all refused, so the origin has
  // to match exactly.
  for (const char* origin : {"", "http://localhost:8788/", "HTTP://localhost:8788"}) {
    Headers headers = authorised(*server_);
    if (*origin) {
      headers[0].second = origin;
    } else {
      headers.erase(headers.begin());
    }
    const auto denied = call(*server_, "GET", "/api/v1/engines", headers);
    expect_error(denied, 403, "origin_denied", "Origin is not allowed");
    EXPECT_EQ(denied.header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(denied.header("Vary"), "");
  }
  // Origin refusals add no request event.
  EXPECT_TRUE(await_request_events(*server_, before));

  // Missing, "01" and "1.0" are all refused, so the protocol header must be exactly "1".
  for (const char* protocol : {"", "01", "1.0"}) {
    Headers headers = authorised(*server_);
    if (*protocol) {
      headers[1].second = protocol;
    } else {
      headers.erase(headers.begin() + 1);
    }
    expect_error(call(*server_, "GET", "/api/v1/engines", headers), 426, "protocol_mismatch",
                 "Expected protocol version 1");
  }
  for (std::string credential :
       {std::string(), "bearer " + server_->owner_token(), "Bearer  " + server_->owner_token(),
        "Bearer " + server_->owner_token() + "0"}) {
    Headers headers = authorised(*server_);
    if (credential.empty()) {
      headers.pop_back();
    } else {
      headers.back().second = credential;
    }
    const auto refused = call(*server_, "GET", "/api/v1/engines", headers);
    expect_error(refused, 401, "unauthorized", "Owner credential required");
    // The origin check passed, so even the 401 answer carries the CORS origin.
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), kOrigin);
  }
  // The three protocol refusals plus the four credential refusals give 7 events.
  EXPECT_TRUE(await_request_events(*server_, before + 7));

  const auto ok = call(*server_, "GET", "/api/v1/engines", authorised(*server_));
  EXPECT_EQ(ok.status, 200);
  const std::pair<const char*, const char*> expected_headers[] = {
      {"Access-Control-Allow-Origin", kOrigin},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Methods", "GET, POST"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Pellucor-Protocol"},
      {"Access-Control-Expose-Headers",
       "Retry-After, X-Pellucor-Operations-Limit, X-Pellucor-Operations-Remaining, "
       "X-Pellucor-Operations-Reset-Ms, X-Pellucor-Engine-Busy"},
      {"X-Pellucor-Operations-Limit", "10000"},
      {"X-Pellucor-Engine-Busy", "0"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Checks the exact header values that every admitted answer carries.
  for (const auto& [name, value] : expected_headers) EXPECT_EQ(ok.header(name), value) << name;
  EXPECT_FALSE(ok.header("X-Pellucor-Operations-Remaining").empty());
  EXPECT_FALSE(ok.header("X-Pellucor-Operations-Reset-Ms").empty());
  EXPECT_EQ(ok.header("Retry-After"), "");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(ok.header("Access-Control-Max-Age"), "");
  // The eighth event belongs to the successful request.
  EXPECT_TRUE(await_request_events(*server_, before + 8));
  const auto last = parse_event_lines(server_->output()).back();
  EXPECT_EQ(last.event, "request");
  EXPECT_EQ(last.fields["status"], 200);
  EXPECT_TRUE(last.fields["elapsed_ms"].is_number_unsigned());
  // A request event holds only status and elapsed_ms, with no path or client address.
  EXPECT_EQ(last.fields.size(), 2u);
}

// The guard answers OPTIONS itself. An accepted preflight is a 204 with no body and no
// Content-Type.
TEST_F(SharedServer, PreflightsAreAnsweredByTheGuard) {
  struct Case {
    std::string method;
    std::optional<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"GET", std::nullopt, 204},
      {"POST", "Content-Type , AUTHORIZATION", 204},
      {"get", std::nullopt, 403},
      {"PUT", std::nullopt, 403},
      {"GET", "Content-Type, Authorization,", 403},
  };
  for (const auto& c : cases) {
    Headers headers{{"Origin", kOrigin}, {"Access-Control-Request-Method", c.method}};
    if (c.headers) headers.emplace_back("Access-Control-Request-Headers", *c.headers);
    const auto response = call(*server_, "OPTIONS", "/api/v1/engines", headers);
    if (c.status == 204) {
      EXPECT_EQ(response.status, 204);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.header("Content-Type"), "");
      EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST");
    } else {
      expect_error(response, 403, "preflight_denied", "Unsupported preflight");
    }
  }
}

// A body sent to an endpoint that takes none is refused with 400 before any other processing.
TEST_F(SharedServer, BodiesAndDeadline) {
  const auto auth = authorised(*server_);
  expect_error(call(*server_, "POST", "/api/v1/shutdown", auth, "x"), 400, "invalid_request",
               "This endpoint does not accept a request body");
  expect_error(call(*server_, "POST", "/api/v1/tickets", auth, "x"), 400, "invalid_request",
               "This endpoint does not accept a request body");
  // Exactly the limit passes the size test (and reaches the handler); one byte more is 413.
  auto json_headers = auth;
  json_headers.emplace_back("Content-Type", "application/json");
  // The body limit is 4096 bytes. Exactly 4096 spaces pass the size check, and the handler then
  // rejects them as not an empty JSON object.
  expect_error(
      call(*server_, "POST", "/api/v1/updates/check", json_headers, std::string(4096, ' ')), 400,
      "invalid_request", "Update commands require an empty JSON object");
  // One byte over the limit fails in the size check, before the handler runs.
  expect_error(
      call(*server_, "POST", "/api/v1/updates/check", json_headers, std::string(4097, ' ')), 413,
      "request_too_large", "Request body exceeds the limit or could not be read");
  // An oversized body to a path that takes none is 413, not 400.
  expect_error(call(*server_, "POST", "/api/v1/archive", auth, std::string(5000, 'x')), 413,
               "request_too_large");

  // A body that arrives more slowly than the deadline allows: a service with a one-second one
  // (the shared service's is generous, so that a loaded machine never overruns it).
  auto strict = start_server([](nlohmann::json& config) {
    // The one-second deadline makes the slow body below overrun it quickly.
    config["limits"]["request_timeout_seconds"] = 1;
    config["archive"] = nullptr;
  });
  ASSERT_TRUE(strict);
  auto strict_headers = authorised(*strict);
  strict_headers.emplace_back("Content-Type", "application/json");
  SlowClient slow(strict->port());
  // Content-Length promises 10 bytes but only "{" is sent. The body therefore never completes, and
  // read_all returns once the server closes after its 408.
  std::string head = "POST /api/v1/updates/check HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  for (const auto& [name, value] : strict_headers) head += name + ": " + value + "\r\n";
  slow.send(head + "\r\n{");
  const auto answer = slow.read_all();
  EXPECT_NE(answer.find("HTTP/1.1 408 "), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"code":"request_timeout","message":"Request deadline exceeded"})"),
            std::string::npos);

  // Expect: 100-continue is answered once the guard admitted the request.
  SlowClient expecting(server_->port());
  // With Expect: 100-continue and no body yet, the server has to send the interim answer before
  // the client sends "{}".
  head =
      "POST /api/v1/updates/check HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n";
  for (const auto& [name, value] : json_headers) head += name + ": " + value + "\r\n";
  expecting.send(head + "\r\n");
  const auto interim = expecting.read_until("\r\n\r\n");
  expecting.send("{}");
  const auto continued = interim + expecting.read_all();
  // The answer must start with the 100 Continue block followed directly by the final status line.
  // 409 is the update check's "unavailable" answer.
  EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 409 ", 0), 0u) << continued;
}

TEST_F(SharedServer, ChunkedTrailersDoNotChangeTheCheckedRequest) {
  // The guard saw no credential; a trailer cannot add one afterwards.
  SlowClient client(server_->port());
  // The Authorization line comes after the zero-length chunk, so it is a trailer and not a header.
  client.send(
      "POST /api/v1/updates/check HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8788\r\n"
      "X-Pellucor-Protocol: 1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n"
      "2\r\n{}\r\n0\r\nAuthorization: Bearer " +
      server_->owner_token() + "\r\n\r\n");
  const auto answer = client.read_all();
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
  // With the credential in the header, a trailer cannot change the content type either.
  SlowClient second(server_->port());
  // The header declares text/plain, and only the trailer claims application/json.
  second.send(
      "POST /api/v1/updates/check HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:8788\r\n"
      "X-Pellucor-Protocol: 1\r\nAuthorization: Bearer " +
      server_->owner_token() +
      "\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\n{}\r\n0\r\nContent-Type: application/json\r\n\r\n");
  const auto second_answer = second.read_all();
  // 400 is the answer to an update command whose Content-Type is not JSON. This shows the header
  // value was used.
  EXPECT_EQ(second_answer.rfind("HTTP/1.1 400 ", 0), 0u) << second_answer;
}

TEST_F(SharedServer, UnknownPathsAndMethods) {
  const auto auth = authorised(*server_);
  // A trailing slash misses the route. A known path with an unregistered method gets 405 instead
  // of 404.
  expect_error(call(*server_, "GET", "/api/v1/nothing", auth), 404, "not_found",
               "Unknown endpoint");
  expect_error(call(*server_, "GET", "/api/v1/engines/", auth), 404, "not_found");
  expect_error(call(*server_, "DELETE", "/api/v1/engines", auth), 405, "method_not_allowed",
               "Unsupported method");
  expect_error(call(*server_, "GET", "/api/v1/shutdown", auth), 405, "method_not_allowed");
  // Unknown paths still need the credential first.
  auto without = auth;
  // Dropping the last header removes the credential. The answer is then 401 rather than 404, so
  // the credential is checked before routing.
  without.pop_back();
  expect_error(call(*server_, "GET", "/api/v1/nothing", without), 401, "unauthorized");
}

TEST_F(SharedServer, TicketsAreHexBoundAndLimited) {
  // Other tests may not issue tickets: the table allows three pending.
  const std::regex hex("^[0-9a-f]{64}$");
  // These three tickets fill the suite's pending limit of three.
  for (int i = 0; i < 3; ++i) {
    const auto response = call(*server_, "POST", "/api/v1/tickets", authorised(*server_));
    ASSERT_EQ(response.status, 200) << response.body;
    auto body = pellucor::json::read_json(response.body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(std::regex_match((*body)["ticket"].get<std::string>(), hex));
    // The ticket member must come first and expires_in_seconds, with the value 30, last.
    EXPECT_EQ(response.body.find(R"({"ticket":")"), 0u);
    EXPECT_NE(response.body.find(R"(","expires_in_seconds":30})"), std::string::npos);
  }
  // The fourth ticket finds three pending and is refused.
  expect_error(call(*server_, "POST", "/api/v1/tickets", authorised(*server_)), 429, "busy",
               "Too many pending connections");
  auto without = authorised(*server_);
  without.pop_back();
  // With the table full, a request without the credential still gets 401 and not 429.
  expect_error(call(*server_, "POST", "/api/v1/tickets", without), 401, "unauthorized");
}

TEST_F(SharedServer, FrameEndpointsAnswerAsDocumented) {
  const auto auth = authorised(*server_);
  // With the archive disabled in the shared configuration, archive is false and
  // archive_schema_version is null. The engine id comes from the configured engine list.
  auto capabilities = call(*server_, "GET", "/api/v1/capabilities", auth);
  EXPECT_EQ(capabilities.status, 200);
  EXPECT_EQ(
      capabilities.body,
      R"({"product":"Pellucor Ostrabine","server_version":"0.1.8","protocol_version":"1",)"
      R"("services":{"uci":true,"archive":false,"explorer":false,"tablebases":false},)"
      R"("engine_ids":["true-engine"],"archive_schema_version":null,"tablebase_coverage":[]})");
  auto engines = call(*server_, "GET", "/api/v1/engines", auth);
  // The engine list shows only id and label, not the executable. The label's quotes are escaped.
  EXPECT_EQ(engines.body, R"([{"id":"true-engine","label":"True \"Engine\""}])");
  auto progress = call(*server_, "GET", "/api/v1/archive/import-progress", auth);
  EXPECT_EQ(progress.status, 200);
  // With the archive disabled, import progress reports an idle phase with zeroed counters.
  EXPECT_EQ(progress.body,
            R"({"active":false,"filename":null,"phase":"idle","message":"Archive is disabled",)"
            R"("total_games":null,"processed":0,"stats":{"imported":0,"duplicates":0,"failed":0,)"
            R"("discarded":0,"deleted":0},"games_per_second":0.0,"eta_seconds":null})");
  const std::string status =
      R"({"state":"unsupported","message":"Updates are managed outside Ostrabine.",)"
      R"("management":"external","available_version":null,"can_check":false,"can_install":false})";
  auto updates = call(*server_, "GET", "/api/v1/updates", auth);
  EXPECT_EQ(updates.status, 200);
  EXPECT_EQ(updates.body, status);

  auto json_headers = auth;
  json_headers.emplace_back("Content-Type", "application/json");
  auto text_headers = auth;
  text_headers.emplace_back("Content-Type", "text/plain");
  struct Case {
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string message;
  };
  // Whitespace around "{}" is accepted and reaches the 409. A non-empty object, a text/plain type,
  // an empty body and truncated JSON are all refused with 400.
  const Case cases[] = {
      {"/api/v1/updates/check", json_headers, " {} ", 409,
       "Update checking is unavailable or already running."},
      {"/api/v1/updates/install", json_headers, "{}", 409, "Check for an available update first."},
      {"/api/v1/updates/check", json_headers, R"({"a":1})", 400,
       "Update commands require an empty JSON object"},
      {"/api/v1/updates/check", text_headers, "{}", 400,
       "Update commands require an empty JSON object"},
      {"/api/v1/updates/install", json_headers, "", 400,
       "Update commands require an empty JSON object"},
      {"/api/v1/updates/install", json_headers, "{", 400,
       "Update commands require an empty JSON object"},
  };
  for (const auto& c : cases) {
    const auto response = call(*server_, "POST", c.target, c.headers, c.body);
    expect_error(response, c.status, c.status == 409 ? "update_unavailable" : "invalid_request",
                 c.message);
  }
}

TEST_F(SharedServer, Http2PriorKnowledgeGetsNoAnswer) {
  // An HTTP/2 prior-knowledge preface gets no bytes at all within 5 s.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  EXPECT_EQ(raw_exchange(server_->port(), preface, 5s), "");
  // curl prints 000 when it got no HTTP status, and exits non-zero.
  const auto curl = run_process(
      "/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        "--http2-prior-knowledge", "http://" + server_->address() + "/healthz"});
  EXPECT_NE(curl.exit_code, 0);
  EXPECT_EQ(curl.out, "000");
  // A plain HTTP/1.1 request still works after the refused HTTP/2 attempts.
  EXPECT_EQ(http_get(server_->port(), "/healthz").status, 200);
}

TEST(RequestBudgets, SixthRequestIsRateLimited) {
  auto server =
      start_server([](nlohmann::json& config) { config["limits"]["requests_per_minute"] = 5; });
  ASSERT_TRUE(server);
  // With a limit of 5, the remaining count goes 4, 3, 2, 1, 0.
  for (int i = 1; i <= 5; ++i) {
    const auto response = call(*server, "GET", "/api/v1/engines", authorised(*server));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("X-Pellucor-Operations-Remaining"), std::to_string(5 - i));
  }
  auto without_credential = authorised(*server);
  without_credential.pop_back();
  // The sixth request lacks the credential but gets 429, not 401. The budget is therefore charged
  // before the credential is checked.
  const auto limited = call(*server, "GET", "/api/v1/engines", without_credential);
  expect_error(limited, 429, "rate_limited", "Request budget exceeded; retry in one minute");
  // Retry-After lies between 1 and 60 s because the window is at most a minute old.
  const int retry = std::stoi(limited.header("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_EQ(limited.header("X-Pellucor-Operations-Remaining"), "0");
  // Preflights have a window of their own.
  const auto preflight = call(*server, "OPTIONS", "/api/v1/engines",
                              {{"Origin", kOrigin}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 204);
}

// A page in the owner's browser calls from the owner's own address. The requests it gets refused
// for their origin, however many, have a budget of their own and never spend the owner's.
TEST(RequestBudgets, RefusedOriginsNeverSpendTheOwnersBudget) {
  // Refused-origin floods and owner requests come from the same loopback address here.
  auto server =
      start_server([](nlohmann::json& config) { config["limits"]["requests_per_minute"] = 5; });
  ASSERT_TRUE(server);
  struct Flood {
    const char* method;
    const char* target;
    Headers headers;
  };
  // A foreign origin, a "null" origin, no origin at all, and a foreign-origin preflight.
  const Flood floods[] = {
      {"GET", "/api/v1/engines", {{"Origin", "http://evil.example"}, {"X-Pellucor-Protocol", "1"}}},
      {"POST", "/api/v1/tickets", {{"Origin", "null"}}},
      {"GET", "/api/v1/archive/games", {}},
      {"OPTIONS",
       "/api/v1/engines",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}}},
  };
  int refused_for_origin = 0;
  // 10 rounds of 4 give 40 refused requests. Only the first five get 403 across all four shapes;
  // the other 35 get 429.
  for (int round = 0; round < 10; ++round) {
    for (const Flood& flood : floods) {
      const auto response = call(*server, flood.method, flood.target, flood.headers);
      EXPECT_TRUE(response.status == 403 || response.status == 429) << response.status;
      refused_for_origin += response.status == 403;
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "");
    }
  }
  // Refused origins are limited too, once their own budget is spent.
  EXPECT_EQ(refused_for_origin, 5);
  // The owner still has the full five requests after the flood.
  for (int i = 1; i <= 5; ++i) {
    const auto response = call(*server, "GET", "/api/v1/engines", authorised(*server));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("X-Pellucor-Operations-Remaining"), std::to_string(5 - i));
  }
}

TEST(UpdatePending, GateAnswersEmpty503WhileTheMarkerExists) {
  TempDir marker_dir;
  const auto marker = marker_dir.path() / "startup-pending";
  write_file(marker, "pending");
  // The marker's path is passed on the command line. While the file exists the gate is active.
  auto server = start_server(nullptr, {"--update-pending", marker.string()});
  ASSERT_TRUE(server);
  // Even with valid headers, the health path, API paths and unknown paths all get an empty 503
  // with no CORS headers.
  for (const char* path : {"/healthz", "/api/v1/engines", "/nothing"}) {
    const auto response = call(*server, "GET", path, authorised(*server));
    EXPECT_EQ(response.status, 503) << path;
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "");
  }
  // /readyz alone is answered while the gate is active.
  EXPECT_EQ(http_get(server->port(), "/readyz").status, 200);
  // Removing the file lifts the gate without a restart, so the marker is checked per request.
  std::filesystem::remove(marker);
  EXPECT_EQ(http_get(server->port(), "/healthz").status, 200);
  EXPECT_EQ(call(*server, "GET", "/api/v1/engines", authorised(*server)).status, 200);
  // The 503 answers wrote no events, so the engines call is the only one.
  EXPECT_TRUE(await_request_events(*server, 1));
}

// The events after `listening`, without the per-request lines (whose order against the stop
// events depends on thread timing).
std::vector<std::string> lifecycle_after_listening(const std::string& out) {
  // Events before "listening" (start-up) and all "request" lines are dropped.
  std::vector<std::string> names;
  bool listening = false;
  for (const auto& name : event_names(out)) {
    if (name == "listening") {
      listening = true;
    } else if (listening && name != "request") {
      names.push_back(name);
    }
  }
  return names;
}

// A clean stop means exit code 0 and exactly shutdown_started followed by stopped, with no
// shutdown_deadline.
void expect_clean_stop(const ProcessResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(lifecycle_after_listening(result.out),
            (std::vector<std::string>{"shutdown_started", "stopped"}))
      << result.out;
}

TEST(Stopping, ShutdownRequestStopsTheService) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // Idle connections, one that never sent a byte and one kept alive after an answer, are
  // closed by the stop instead of holding the drain until its deadline.
  SlowClient silent(server->port());
  SlowClient kept_alive(server->port());
  kept_alive.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  // The keep-alive connection is read only up to the health body, so it stays open when the
  // shutdown request is sent.
  EXPECT_EQ(kept_alive.read_until(R"({"status":"ok"})").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const auto response = call(*server, "POST", "/api/v1/shutdown", authorised(*server));
  // The shutdown request is answered with 202 before the service stops.
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, R"({"status":"stopping"})");
  const auto result = server->wait_for_exit();
  ASSERT_TRUE(result);
  expect_clean_stop(*result);
  EXPECT_EQ(kept_alive.read_all(), "");  // closed without another answer
  // The connection that never sent a byte is also closed with no answer.
  EXPECT_EQ(silent.read_all(), "");
}

TEST(Stopping, SignalsStopTheService) {
  // Each signal gets a fresh server, because each stop ends its service.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto server = start_server();
    ASSERT_TRUE(server);
    expect_clean_stop(server->stop(signal));
  }
}

// A standard output that nobody reads (a supervisor's pipe, a terminal paused with Ctrl+S) fills
// up. The lines that no longer fit are dropped; serving and stopping go on.
TEST(Stopping, OutputThatNobodyReadsNeverHoldsTheService) {
  // Both ways of stopping are run with output that is never read.
  enum class Stop { shutdown_request, terminate_signal };
  for (const Stop stop : {Stop::shutdown_request, Stop::terminate_signal}) {
    ServerOptions options;
    // The output pipe is never read, so it fills during the loop below.
    options.leave_output_unread = true;
    options.edit_config = [](nlohmann::json& config) {
      config["limits"]["requests_per_minute"] = 10000;
    };
    std::string error;
    auto server = RunningServer::start(std::move(options), &error);
    ASSERT_TRUE(server) << error;
    const Headers headers = authorised(*server);
    // The pipe, cut to one page, holds about 70 request lines.
    for (int i = 0; i < 3000; ++i) {
      // 3000 request lines far exceed what the pipe holds. Every request must still answer 200.
      const auto response = call(*server, "GET", "/api/v1/engines", headers);
      ASSERT_EQ(response.status, 200) << "request " << i << ": " << response.error;
    }
    if (stop == Stop::shutdown_request) {
      EXPECT_EQ(call(*server, "POST", "/api/v1/shutdown", headers).status, 202);
    } else {
      ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    }
    const auto result = server->wait_for_exit();
    ASSERT_TRUE(result) << "the service did not stop";
    // Exit code 0 shows that the full pipe held up neither the drain nor the exit.
    EXPECT_EQ(result->exit_code, 0) << result->err;
  }
}

TEST(Stopping, BodyStillArrivingAtTheDeadlineGivesShutdownDeadline) {
  // The request deadline of 30 s is well beyond the one-second shutdown deadline. The drain's
  // deadline therefore expires first.
  auto server = start_server([](nlohmann::json& config) {
    config["limits"]["shutdown_timeout_seconds"] = 1;
    config["limits"]["request_timeout_seconds"] = 30;
  });
  ASSERT_TRUE(server);
  // A keep-alive connection open before the stop stays usable for requests in progress.
  SlowClient slow(server->port());
  std::string head =
      "POST /api/v1/updates/check HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
      "Content-Type: application/json\r\n";
  for (const auto& [name, value] : authorised(*server)) head += name + ": " + value + "\r\n";
  // Only "{" of the ten promised bytes is sent, so the request stays in progress.
  slow.send(head + "\r\n{");
  // The request is in progress once the service has read what was sent.
  EXPECT_TRUE(wait_until([&] { return server_has_read(server->port(), slow.local_port()); }));
  EXPECT_EQ(call(*server, "POST", "/api/v1/shutdown", authorised(*server)).status, 202);
  // The body is still arriving when the drain's deadline passes.
  const auto result = server->wait_for_exit();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  // A third lifecycle event, shutdown_deadline, now sits between the usual two.
  EXPECT_EQ(lifecycle_after_listening(result->out),
            (std::vector<std::string>{"shutdown_started", "shutdown_deadline", "stopped"}))
      << result->out;
  const auto deadline = find_event(result->out, "shutdown_deadline");
  ASSERT_TRUE(deadline);
  // The deadline event records the configured number of seconds.
  EXPECT_EQ(deadline->raw, R"({"event":"shutdown_deadline","fields":{"seconds":1}})");
}

TEST(Starting, ListeningNamesTheBoundPortAlsoForIpv6) {
  // Port 0 lets the system choose a free port on the IPv6 loopback.
  auto server = start_server([](nlohmann::json& config) { config["listen"] = "[::1]:0"; });
  ASSERT_TRUE(server);
  // The reported address names the bound port, not 0, and keeps the bracketed IPv6 form.
  EXPECT_EQ(server->address().rfind("[::1]:", 0), 0u) << server->address();
  EXPECT_NE(server->port(), 0);
  // -g stops curl from treating the brackets in the address as a URL glob.
  const auto curl = run_process(
      "/usr/bin/curl", {"-s", "-g", "--max-time", "5", "http://" + server->address() + "/healthz"});
  EXPECT_EQ(curl.out, R"({"status":"ok"})");
  expect_clean_stop(server->stop(SIGTERM));
}

TEST(Healthcheck, FailsAgainstAServiceThatIsNotReady) {
  boost::asio::io_context io;
  // Port 0 gives a free loopback port for a stand-alone listener that plays a service which is not
  // ready.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread answering([&] {
    auto socket = acceptor.accept();
    // Reads up to 60 bytes of the health request, or until the client stops sending, before
    // answering.
    std::string request(60, '\0');
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(request), error);
    // Any non-200 answer here is a 503 with an empty body.
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(answer), error);
  });
  const auto result = run_server({"healthcheck", "--address", "127.0.0.1:" + std::to_string(port)});
  answering.join();
  // The healthcheck exits 1 and reports the failure as a startup_failed event.
  EXPECT_EQ(result.exit_code, 1);
  const auto failed = find_event(result.out, "startup_failed");
  ASSERT_TRUE(failed) << result.out << result.err;
  EXPECT_EQ(failed->fields["message"], "Ostrabine is not ready");
}

}  // namespace
}  // namespace pellucor::test
