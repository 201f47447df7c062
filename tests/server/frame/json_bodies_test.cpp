// Every route that reads a JSON body, on a real pellucor-server over loopback HTTP: a member
// given twice is a body of the wrong shape, as a member of another name is, whichever reader the
// route uses and wherever the member stands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/server.hpp"

namespace pellucor::test {
namespace {

// Only the start of the plain-text refusal is matched, so any text a route adds after this prefix
// does not affect the checks.
constexpr std::string_view kShapeRefusal =
    "Failed to deserialize the JSON body into the target type";

// One server is started for the whole suite and kept in a static pointer, so every case posts to
// the same process.
class JsonBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes; when
    // start fails it returns null and fills error, which the assertion prints.
    server_ = RunningServer::start({}, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  // Deleting a null pointer does nothing, so teardown still runs cleanly after a failed start.
  static void TearDownTestSuite() { delete server_; }
  // An ASSERT inside SetUpTestSuite only leaves that function, so each test repeats the check and
  // stops before it dereferences a null server.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static HttpResponse post(const std::string& target, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.target = target;
    // Each request carries the guard headers built from the server's owner token and declares its
    // body as JSON.
    request.headers = guarded_headers(server_->owner_token());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    return http_request(server_->port(), request);
  }

  static RunningServer* server_;
};
RunningServer* JsonBodies::server_ = nullptr;

TEST_F(JsonBodies, AMemberGivenTwiceIsRefusedAsAWrongShapeOnEveryRoute) {
  struct Case {
    std::string target;
    std::string body;
  };
  // Thirty-two characters, used as the id segment of the download-cancel and registration-save
  // routes.
  const std::string any_id(32, 'a');
  // The duplicate stands first, in the middle, or nested inside options. The two engine-management
  // cases differ only in that placement. Some duplicates repeat one value and others give two
  // different values, so the refusal must not depend on whether the values agree.
  const std::vector<Case> cases = {
      {"/api/v1/archive/backups", R"({"action":"backup","action":"backup"})"},
      {"/api/v1/archive/backups/settings", R"({"folder":"/tmp","folder":"/tmp"})"},
      {"/api/v1/engine-downloads", R"({"package":"p","package":"p"})"},
      {"/api/v1/engine-downloads/" + any_id + "/cancel", R"({"a":1,"a":1})"},
      {"/api/v1/engine-registrations", R"({"executable":"/bin/e","executable":"/bin/e"})"},
      {"/api/v1/engine-registrations/" + any_id + "/save", R"({"label":"a","label":"b"})"},
      {"/api/v1/engine-management/one",
       R"({"token":"t","token":"t","label":"l","args":[],"options":{}})"},
      {"/api/v1/engine-management/one",
       R"({"token":"t","label":"l","args":[],"options":{"Hash":"1","Hash":"2"}})"},
      {"/api/v1/engine-management/one/remove",
       R"({"token":"t","delete_files":false,"delete_files":true})"},
      {"/api/v1/archive/import", R"({"pgn":"a","pgn":"b"})"},
      {"/api/v1/archive/export", R"({"ids":[],"format":"pgn","ids":[]})"},
      {"/api/v1/archive/collections", R"({"action":"create","action":"create"})"},
      {"/api/v1/archive/collections/c", R"({"revision":1,"revision":1,"action":"delete"})"},
      {"/api/v1/archive/games/g/update", R"({"revision":1,"revision":1})"},
      {"/api/v1/archive/games/g/delete", R"({"revision":1,"revision":1})"},
      {"/api/v1/archive/games/g/analysis-runs/r",
       R"({"expected_revision":0,"expected_revision":0})"},
      {"/api/v1/archive/games/g/analysis-runs/delete", R"({"runs":[],"runs":[]})"},
      {"/api/v1/archive/restore", R"({"format":"f","format":"f"})"},
  };
  for (const auto& c : cases) {
    // The trace attaches target and body to any failure in this iteration, which tells apart the
    // eighteen cases that share one loop.
    SCOPED_TRACE(c.target + " " + c.body);
    const auto response = post(c.target, c.body);
    // Status, content type and body prefix are all checked, so a route that answers 422 in JSON,
    // or with other text, still fails.
    EXPECT_EQ(response.status, 422) << response.body << response.error;
    EXPECT_TRUE(response.header("Content-Type").starts_with("text/plain"))
        << response.header("Content-Type");
    EXPECT_TRUE(response.body.starts_with(kShapeRefusal)) << response.body;
  }
}

// The update commands take nothing but an empty object and keep their own answer to any other
// body.
TEST_F(JsonBodies, UpdateCommandsKeepTheirOwnRefusal) {
  // Both update routes get the same duplicated body, but here the expected answer is a JSON 400
  // with invalid_request instead of the text 422 above.
  for (const std::string target : {"/api/v1/updates/check", "/api/v1/updates/install"}) {
    SCOPED_TRACE(target);
    const auto response = post(target, R"({"a":1,"a":1})");
    EXPECT_EQ(response.status, 400) << response.body << response.error;
    // With a null callback and allow_exceptions set to false, parse returns a discarded value
    // instead of throwing on bad JSON, so a non-JSON body fails the comparison rather than
    // aborting the test.
    EXPECT_EQ(nlohmann::json::parse(response.body, nullptr, false),
              (nlohmann::json{{"code", "invalid_request"},
                              {"message", "Update commands require an empty JSON object"}}));
  }
}

}  // namespace
}  // namespace pellucor::test
