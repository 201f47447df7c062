// The guard's pure parts (classification, budgets, credential, preflight), tickets, the error
// body and the router, without sockets. The whole guard is exercised over HTTP in
// serving_test.cpp.
#include "frame/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/errors.hpp"
#include "frame/router.hpp"
#include "frame/tickets.hpp"
#include "json/json.hpp"

namespace pellucor::frame {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ClassifyOperation, FollowsTheTable) {
  struct Case {
    http::verb method;
    std::string_view path;
    OperationClass expected;
  };
  const Case cases[] = {
      {http::verb::options, "/anything", OperationClass::Preflight},
      {http::verb::get, "/api/v1/archive/backup", OperationClass::Ordinary},
      {http::verb::get, "/api/v1/archive/backups", OperationClass::ArchiveRead},
      {http::verb::get, "/api/v1/archive/games", OperationClass::ArchiveRead},
      {http::verb::get, "/api/v1/archive", OperationClass::Ordinary},
      {http::verb::get, "/api/v1/engine-download-catalog", OperationClass::ArchiveRead},
      {http::verb::get, "/api/v1/engine-downloadsXYZ", OperationClass::ArchiveRead},
      {http::verb::get, "/api/v1/engine-management/x", OperationClass::ArchiveRead},
      {http::verb::get, "/api/v1/engine-management", OperationClass::Ordinary},
      {http::verb::post, "/api/v1/archive/export", OperationClass::ArchiveRead},
      {http::verb::post, "/api/v1/archive/import", OperationClass::Ordinary},
      {http::verb::head, "/api/v1/archive/games", OperationClass::Ordinary},
      {http::verb::get, "/api/v1/engines", OperationClass::Ordinary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_operation(c.method, c.path), c.expected) << c.path;
  }
}

// The limits allow three Ordinary requests and one ArchiveRead request per minute. The timestamps
// are passed in explicitly, so the window arithmetic below is exact rather than subject to clock
// timing.
TEST(RequestBudget, FixedWindowPerClientAndClass) {
  BudgetTable table;
  host::Limits limits;
  limits.requests_per_minute = 3;
  limits.archive_reads_per_minute = 1;
  const auto client = asio::ip::make_address("127.0.0.1");
  const auto other = asio::ip::make_address("::1");
  const auto t0 = GuardClock::now();
  // These three Ordinary charges at t0 use up the whole Ordinary window for this client. That
  // window opened at t0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(
        charge_request_budget(table, limits, client, OperationClass::Ordinary, t0).over_budget);
  }
  // The fourth Ordinary charge comes at t0 + 15.5 s. The window closes at t0 + 60 s, which leaves
  // 44.5 s; the expected retry of 45 shows that the remaining time is rounded up to whole seconds.
  const auto refused =
      charge_request_budget(table, limits, client, OperationClass::Ordinary, t0 + 15500ms);
  EXPECT_TRUE(refused.over_budget);
  EXPECT_EQ(refused.retry_seconds, 45u);
  // Another class and another client have windows of their own.
  EXPECT_FALSE(
      charge_request_budget(table, limits, client, OperationClass::ArchiveRead, t0).over_budget);
  EXPECT_FALSE(
      charge_request_budget(table, limits, other, OperationClass::Ordinary, t0).over_budget);
  // With a limit of 3 and three charges already made, nothing remains. The reset is measured from
  // the window's start: 60 000 ms − 1 000 ms elapsed = 59 000 ms.
  const auto headers = operations_headers(table, 3, client, t0 + 1s);
  EXPECT_EQ(headers.remaining, 0u);
  EXPECT_EQ(headers.reset_ms, 59'000u);
  // One millisecond before the window closes, the 0.001 s that remain still round up to a retry of
  // 1 s, not 0.
  EXPECT_EQ(charge_request_budget(table, limits, client, OperationClass::Ordinary, t0 + 59999ms)
                .retry_seconds,
            1u);
  // 60 s after the window opened it is purged and the next request opens a new one.
  EXPECT_FALSE(
      charge_request_budget(table, limits, client, OperationClass::Ordinary, t0 + 60s).over_budget);
  // The other client's window opened at t0, so by t0 + 61 s it is gone. A key with no live window
  // reports the full limit and a zero reset.
  const auto fresh = operations_headers(table, 3, other, t0 + 61s);
  EXPECT_EQ(fresh.remaining, 3u);
  EXPECT_EQ(fresh.reset_ms, 0u);
}

// Only default limits are used here. Each loop pass uses a different consecutive IPv4 address, so
// every charge opens a new Ordinary key until the per-class cap is reached.
TEST(RequestBudget, NewClientsBeyondTheKeyCapAreRefused) {
  BudgetTable table;
  host::Limits limits;
  const auto now = GuardClock::now();
  for (std::uint32_t i = 0; i < BudgetTable::kMaxKeysPerClass; ++i) {
    const auto address = asio::ip::address_v4(0x0A000000u + i);
    ASSERT_FALSE(
        charge_request_budget(table, limits, address, OperationClass::Ordinary, now).over_budget);
  }
  const auto newcomer = asio::ip::make_address("192.168.1.1");
  // Once the Ordinary table holds the maximum number of keys, an unseen client gets no window. It
  // is refused with a full-minute retry of 60 s.
  const auto refused =
      charge_request_budget(table, limits, newcomer, OperationClass::Ordinary, now);
  EXPECT_TRUE(refused.over_budget);
  EXPECT_EQ(refused.retry_seconds, 60u);
  // An address already in the table is still charged against its existing window. The cap only
  // blocks new keys.
  EXPECT_FALSE(charge_request_budget(table, limits, asio::ip::address_v4(0x0A000000u),
                                     OperationClass::Ordinary, now)
                   .over_budget);
  // The cap is per class. The Preflight table is still empty, so the same newcomer is admitted
  // there.
  EXPECT_FALSE(
      charge_request_budget(table, limits, newcomer, OperationClass::Preflight, now).over_budget);
}

// The token is 64 copies of 'c'. The rows show that the scheme is case-sensitive and takes exactly
// one space. The token must match in full length and content: a prefix, an extension, a
// one-character difference at the end, or a trailing control byte all fail.
TEST(OwnerCredential, OnlyTheExactBearerTokenPasses) {
  const std::string token(64, 'c');
  struct Case {
    std::optional<std::string> header;
    bool expected;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {std::nullopt, false},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + "x", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + token + std::string(1000, 'c'), false},
      {"Bearer ", false},
      {"Bearer " + token.substr(0, 63) + "d", false},
      {"Bearer " + token + "\x7f", false},
  };
  for (const auto& c : cases) {
    // Beast encodes HTTP/1.1 as the version number 11.
    Request request{http::verb::get, "/", 11};
    // A row with no header leaves Authorization absent, rather than setting it to an empty value.
    if (c.header) request.set(http::field::authorization, *c.header);
    EXPECT_EQ(check_owner_credential(request, token), c.expected) << c.header.value_or("(none)");
  }
}

// Method names must be exactly "GET" or "POST", so case matters, and an absent method is refused.
// Header lists behave differently. An absent list is accepted. Names are compared without regard
// to case, with spaces and tabs around commas ignored. But an empty item (a trailing comma, an
// empty string, ",,") or any unlisted name refuses the whole list.
TEST(Preflight, MethodAndHeaderLists) {
  EXPECT_TRUE(preflight_method_allowed("GET"));
  EXPECT_TRUE(preflight_method_allowed("POST"));
  EXPECT_FALSE(preflight_method_allowed("get"));
  EXPECT_FALSE(preflight_method_allowed("PUT"));
  EXPECT_FALSE(preflight_method_allowed(std::nullopt));

  struct Case {
    std::optional<std::string_view> headers;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"Content-Type , AUTHORIZATION", true},
      {"x-pellucor-protocol\t,content-type", true},
      {"Content-Type, Authorization,", false},
      {"", false},
      {",,", false},
      {"content-type, x-other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preflight_headers_allowed(c.headers), c.expected) << c.headers.value_or("(none)");
  }
}

// The table holds at most two pending tickets. Each ticket is bound to the origin it was issued
// for.
TEST(Tickets, IssueRedeemOnceBoundToOriginAndLimited) {
  TicketTable table;
  const auto t0 = TicketClock::now();
  auto ticket = issue_ticket(table, 2, "http://a", t0);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->size(), 64u);
  EXPECT_EQ(ticket->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Redeeming with the wrong origin fails without using up the ticket, because the correct origin
  // redeems it on the next line.
  EXPECT_FALSE(redeem_ticket(table, *ticket, "http://b", t0));  // another origin
  EXPECT_TRUE(redeem_ticket(table, *ticket, "http://a", t0 + 29s));
  EXPECT_FALSE(redeem_ticket(table, *ticket, "http://a", t0 + 29s));  // used once

  // The ticket redeemed above no longer counts as pending. These two therefore fill the limit of
  // two exactly.
  auto first = issue_ticket(table, 2, "http://a", t0);
  auto second = issue_ticket(table, 2, "http://a", t0);
  ASSERT_TRUE(first && second);
  // A third issue while two are pending is refused. It gets the busy error that the HTTP layer
  // returns as 429.
  auto refused = issue_ticket(table, 2, "http://a", t0 + 29s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().code, errors::Code::busy);
  EXPECT_EQ(refused.error().message, "Too many pending connections");
  // At exactly t0 + 30 s the first ticket counts as expired. A ticket is therefore usable only for
  // the first 30 s, up to t0 + 29.999 s.
  EXPECT_FALSE(redeem_ticket(table, *first, "http://a", t0 + 30s));  // expired
  // Issuing purges expired tickets before checking the pending limit. Both remaining tickets date
  // from t0, so both are gone and the issue succeeds.
  EXPECT_TRUE(issue_ticket(table, 2, "http://a", t0 + 30s));         // purge made room
}

// The error body is compact JSON with "code" before "message". The message string is escaped
// (quote, backslash and newline are checked) so that it parses back to the original text.
TEST(ApiError, CompactBodyWithEscapes) {
  const auto response = api_error_response(404, errors::Code::not_found, "Unknown endpoint");
  EXPECT_EQ(response.result_int(), 404u);
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_EQ(response.body(), R"({"code":"not_found","message":"Unknown endpoint"})");
  const auto escaped = api_error_body(errors::Code::busy, "say \"hi\" \\ now\n");
  EXPECT_EQ(escaped, R"({"code":"busy","message":"say \"hi\" \\ now\n"})");
  auto parsed = json::read_json(escaped);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["message"], "say \"hi\" \\ now\n");
}

// Runs the router's dispatch coroutine on a fresh io_context and AppState. io.run() returns only
// when the coroutine has finished, so the completion handler has stored the response before it is
// returned.
Response run_dispatch(const Router& router, http::verb method, std::string target,
                      RequestContext& context) {
  context.request = Request{method, target, 11};
  asio::io_context io;
  Response response;
  AppState state;
  asio::co_spawn(io, router.dispatch(state, context),
                 [&](std::exception_ptr, Response r) { response = std::move(r); });
  io.run();
  return response;
}

TEST(Router, ExactPathsParametersMethodsAndFallback) {
  Router router;
  // Each handler echoes its text and the "id" path parameter. For a route without a parameter, the
  // parameter is empty, which gives "engines:".
  auto answer = [](std::string text) {
    return [text](const AppState&, RequestContext& context) -> asio::awaitable<Response> {
      co_return json_response(200, text + ":" + std::string(context.path_param("id")));
    };
  };
  router.add(http::verb::get, "/api/v1/engines", answer("engines"));
  router.add(http::verb::get, "/api/v1/things/{id}", answer("thing"));
  router.add(http::verb::post, "/api/v1/things/{id}/save", answer("save"));
  router.set_fallback([](const AppState&, RequestContext&) -> asio::awaitable<Response> {
    co_return json_response(404, "fallback");
  });
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // The query string is removed before matching. Paths are compared exactly, so a trailing slash,
  // different case or an empty segment where {id} is expected all fall through to the fallback. A
  // known path with an unregistered method gets 405 with an empty body instead of the fallback.
  const Case cases[] = {
      {http::verb::get, "/api/v1/engines?x=1", 200, "engines:"},
      {http::verb::get, "/api/v1/engines/", 404, "fallback"},
      {http::verb::get, "/API/v1/engines", 404, "fallback"},
      {http::verb::delete_, "/api/v1/engines", 405, ""},
      {http::verb::get, "/api/v1/things/abc", 200, "thing:abc"},
      {http::verb::post, "/api/v1/things/abc/save", 200, "save:abc"},
      {http::verb::get, "/api/v1/things/abc/save", 405, ""},
      {http::verb::get, "/api/v1/things//save", 404, "fallback"},
  };
  for (const auto& c : cases) {
    RequestContext context;
    const auto response = run_dispatch(router, c.method, c.target, context);
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    EXPECT_EQ(response.body(), c.body) << c.target;
  }
}

// Only the part before '?' is kept. When that part is empty, the result is "/".
TEST(TargetPath, StripsQueryAndDefaultsToRoot) {
  EXPECT_EQ(target_path("/readyz?x=1"), "/readyz");
  EXPECT_EQ(target_path("?x"), "/");
  EXPECT_EQ(target_path(""), "/");
  EXPECT_EQ(target_path("/a/b"), "/a/b");
}

}  // namespace
}  // namespace pellucor::frame
