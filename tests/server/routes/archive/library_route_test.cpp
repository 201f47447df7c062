// The library route against the running service: the query string reader's refusals as the
// client sees them, the empty answer, the facets skipped for a known revision, and imported
// games listed and paged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "archive_client.hpp"
#include "routes/archive/library_routes.hpp"

namespace pellucor {
namespace {

using test::ArchiveClient;
using test::body_json;
using test::RunningServer;

// Each case checks only whether read_library_query accepts the target, without the service.
// Refused: a page that is no number, a negative page, 4294967296 (one past the 32-bit maximum), a
// selection that is not a boolean, a repeated key, an unknown key and an empty facets_revision.
// The largest 64-bit value is accepted as a revision.
TEST(LibraryQueryString, ReadsEveryKeyAndRefusesUnknownRepeatedOrMistyped) {
  struct Case {
    const char* target;
    bool accepted;
  };
  const Case cases[] = {
      {"/api/v1/archive/library", true},
      {"/api/v1/archive/library?", true},
      {"/api/v1/archive/library?page=2&limit=5&selection=true&facets_revision=18446744073709551615",
       true},
      {"/api/v1/archive/library?search=a+b%25&opening_choice=%5B%22B20%22%2C%22*%22%5D", true},
      {"/api/v1/archive/library?page=x", false},
      {"/api/v1/archive/library?page=-1", false},
      {"/api/v1/archive/library?page=4294967296", false},
      {"/api/v1/archive/library?selection=yes", false},
      {"/api/v1/archive/library?limit=1&limit=2", false},
      {"/api/v1/archive/library?colour=white", false},
      {"/api/v1/archive/library?facets_revision=", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(archive::routes::read_library_query(c.target).has_value(), c.accepted) << c.target;
  }
  // Traced: '+' becomes a space and %25 a percent sign, so search reads "a b%". In opening_choice,
  // %5B, %22 and %2C decode to a bracket, quotes and a comma, and the text is kept as JSON array
  // text.
  auto read = archive::routes::read_library_query(
      "/api/v1/archive/library?search=a+b%25&opening_choice=%5B%22B20%22%2C%22*%22%5D&page=3");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->search, "a b%");
  EXPECT_EQ(read->opening_choice, R"(["B20","*"])");
  EXPECT_EQ(read->page, 3u);
  // A target without facets_revision leaves the optional empty.
  EXPECT_FALSE(read->facets_revision);
}

TEST(LibraryRoute, AnswersListsAndRefusesThroughTheService) {
  std::string error;
  auto server = RunningServer::start({}, &error);
  ASSERT_NE(server, nullptr) << error;
  const ArchiveClient client(*server);

  // A fresh archive answers with every facet empty. Its revision is read back from the answer
  // rather than assumed, and reused below.
  const auto empty = client.get("/api/v1/archive/library");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  const auto answer = body_json(empty);
  const std::string revision = std::to_string(answer["revision"].get<std::int64_t>());
  EXPECT_EQ(empty.body, R"({"counts":{"all":0,"favorites":0},"dates":[],"games":[],"openings":[],)"
                        R"("page":0,"players":[],"profiles":[],"revision":)" +
                            revision + R"(,"sources":[],"total":0})");
  // Sending back the revision just received drops the facet members (counts, dates, openings,
  // players, profiles, sources), leaving only games, page, revision and total.
  const auto known = client.get("/api/v1/archive/library?facets_revision=" + revision);
  EXPECT_EQ(known.body, R"({"games":[],"page":0,"revision":)" + revision + R"(,"total":0})");

  std::string pgn;
  // Twelve games, all with Black "Q". Even and odd ones differ in their second move pair, and the
  // moves added as i/2 grows give pairs different lengths, so a moves sort has an order to follow.
  // Example: i = 4 gives i/2 = 2, adding "4. h3 h6".
  for (int i = 0; i < 12; ++i) {
    pgn += "[White \"P" + std::to_string(i) + "\"]\n[Black \"Q\"]\n[Result \"*\"]\n\n1. e4 e5 2. ";
    pgn += i % 2 == 0 ? "Nf3 Nc6 " : "Nc3 Nf6 ";
    pgn += std::string(i / 2 + 1, ' ') + "3. a3 a6 " + (i / 2 >= 1 ? "4. h3 " : "") +
           (i / 2 >= 2 ? "h6 " : "") + (i / 2 >= 3 ? "5. b3 " : "") + (i / 2 >= 4 ? "b6 " : "") +
           (i / 2 >= 5 ? "6. g3 " : "") + "*\n\n";
  }
  const auto imported = client.post("/api/v1/archive/import", nlohmann::json{{"pgn", pgn}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const auto count = body_json(imported)["imported"].get<int>();
  // At least 11 of the 12 must be stored. The paging checks use the count the import reports, not
  // 12.
  ASSERT_GE(count, 11);

  // Page 1 of the default page of 10 holds whatever is left past the first ten games, hence count
  // - 10.
  const auto second = client.get("/api/v1/archive/library?page=1&player=Q&sort=moves-desc");
  ASSERT_EQ(second.status, 200) << second.body;
  const auto page = body_json(second);
  EXPECT_EQ(page["total"], count);
  EXPECT_EQ(page["games"].size(), static_cast<std::size_t>(count - 10));
  // The import raised the archive's revision above the one the empty archive reported.
  EXPECT_GT(page["revision"].get<std::int64_t>(), answer["revision"].get<std::int64_t>());

  struct Refused {
    const char* target;
    std::string body;
  };
  // Every refusal is a 400. Query string syntax errors, including a repeated key even with the
  // same value, share "Malformed request". Values that parse but are refused get a message naming
  // what failed: an unknown sort, a limit of 101, and an opening choice that is not array text.
  const Refused refused[] = {
      {"/api/v1/archive/library?page=x", test::error_body("invalid_request", "Malformed request")},
      {"/api/v1/archive/library?limit=1&limit=1",
       test::error_body("invalid_request", "Malformed request")},
      {"/api/v1/archive/library?sort=moves",
       test::error_body("invalid_request", "Invalid library sort")},
      {"/api/v1/archive/library?limit=101",
       test::error_body("invalid_request", "Invalid library filter")},
      {"/api/v1/archive/library?opening_choice=B20",
       test::error_body("invalid_request", "Invalid opening choice")},
  };
  for (const Refused& r : refused) {
    const auto response = client.get(r.target);
    EXPECT_EQ(response.status, 400) << r.target;
    EXPECT_EQ(response.body, r.body) << r.target;
  }
}

}  // namespace
}  // namespace pellucor
