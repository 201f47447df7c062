// The archive routes over real HTTP against a running pellucor-server: games, runs, collections,
// export, backup and restore, the extraction refusals as the client sees them, the archive-less
// service, the budgets and the body limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive_client.hpp"
#include "frame/limits.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::test {
namespace {

// Alpha plays White in this game and Black in kGameB. So a White-name search for "alph" can tell
// the two games apart.
const std::string kGameA =
    "[Event \"A\"]\n[Site \"?\"]\n[Date \"2024.01.02\"]\n[Round \"1\"]\n[White \"Alpha\"]\n"
    "[Black \"Beta\"]\n[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 1-0\n";
const std::string kGameB =
    "[Event \"B\"]\n[Site \"?\"]\n[Date \"2024.03.04\"]\n[Round \"1\"]\n[White \"Gamma\"]\n"
    "[Black \"Alpha\"]\n[Result \"0-1\"]\n\n1. d4 d5 2. c4 e6 3. Nc3 Nf6 0-1\n";

// Letting the JSON library build the body escapes the quotes and newlines of the PGN.
std::string pgn_body(const std::string& pgn) {
  nlohmann::json body = {{"pgn", pgn}};
  return body.dump();
}

// One server serves the whole suite, so archive contents carry from one test into the next. Counts
// asserted early depend on what ran before.
class ArchiveRoutes : public ::testing::Test {
 protected:
  // A failed ASSERT here only leaves this function. SetUp therefore repeats the null check, so
  // each test fails instead of dereferencing a missing server.
  static void SetUpTestSuite() {
    std::string error;
    server_ = RunningServer::start({}, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Cheap to call each time, since the client copies only a port and a token.
  ArchiveClient client() const { return ArchiveClient(*server_); }

  // Imports one PGN game and returns its id.
  std::string import_game(const std::string& pgn) const {
    auto response = client().post("/api/v1/archive/import", pgn_body(pgn));
    EXPECT_EQ(response.status, 200) << response.body;
    auto answer = body_json(response);
    // Returns an empty id when nothing was imported, so callers can assert on it instead of
    // indexing an empty array.
    return answer["ids"].empty() ? std::string() : answer["ids"][0].get<std::string>();
  }

  static RunningServer* server_;
};

RunningServer* ArchiveRoutes::server_ = nullptr;

TEST_F(ArchiveRoutes, ImportSearchReadUpdateDelete) {
  const auto first = client().post("/api/v1/archive/import", pgn_body(kGameA));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  const auto imported = body_json(first);
  ASSERT_EQ(imported["ids"].size(), 1u);
  const std::string id = imported["ids"][0];
  // The exact text shows the import answer is compact with keys in alphabetical order: discarded,
  // duplicates, ids, imported.
  EXPECT_EQ(first.body, R"({"discarded":0,"duplicates":0,"ids":[")" + id + R"("],"imported":1})");
  // The same PGN again is a duplicate that names the stored game.
  const auto again = client().post("/api/v1/archive/import", pgn_body(kGameA));
  EXPECT_EQ(again.body, R"({"discarded":0,"duplicates":1,"ids":[")" + id + R"("],"imported":0})");

  const auto read = client().get("/api/v1/archive/games/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  // The prefix fixes the key order id, revision, created_at, and shows that a newly imported game
  // starts at revision 1.
  EXPECT_TRUE(read.body.starts_with(R"({"id":")" + id + R"(","revision":1,"created_at":)"))
      << read.body;
  auto game = body_json(read);
  EXPECT_EQ(game["document"]["metadata"]["White"], "Alpha");

  // The lowercase fragment "alph" finds "Alpha", so the White filter is neither exact nor
  // case-sensitive. A null next means there is no further page.
  const auto search = client().get("/api/v1/archive/games?white=alph&limit=10");
  ASSERT_EQ(search.status, 200) << search.body;
  auto found = body_json(search);
  ASSERT_EQ(found["games"].size(), 1u);
  EXPECT_EQ(found["games"][0]["id"], id);
  EXPECT_TRUE(found["next"].is_null());
  // A limit of 101 is refused as a bad filter rather than clamped.
  EXPECT_EQ(client().get("/api/v1/archive/games?limit=101").body,
            error_body("invalid_request", "Invalid search filter or page limit"));

  // Update under the revision the client saw; a stale revision is a conflict.
  nlohmann::json document = game["document"];
  document["metadata"]["Event"] = "A2";
  const nlohmann::json update = {{"revision", 1}, {"document", document}};
  const auto updated = client().post("/api/v1/archive/games/" + id + "/update", update.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body_json(updated)["revision"], 2);
  // Resending the same body after the revision became 2 carries the stale revision 1, so it must
  // conflict.
  const auto stale = client().post("/api/v1/archive/games/" + id + "/update", update.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, error_body("conflict", "Revision changed; refresh before editing"));

  // Deleting under the old revision 1 conflicts. After the delete under revision 2 succeeds, a
  // repeat is a 404, not a conflict.
  EXPECT_EQ(client().post("/api/v1/archive/games/" + id + "/delete", R"({"revision":1})").status,
            409);
  const auto deleted =
      client().post("/api/v1/archive/games/" + id + "/delete", R"({"revision":2})");
  EXPECT_EQ(deleted.body, R"({"deleted":")" + id + R"("})");
  const auto gone = client().get("/api/v1/archive/games/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, error_body("not_found", "Archive resource not found"));
  EXPECT_EQ(client().post("/api/v1/archive/games/" + id + "/delete", R"({"revision":2})").status,
            404);
}

TEST_F(ArchiveRoutes, ExportJsonAndPgn) {
  const std::string a = import_game(kGameA);
  const std::string b = import_game(kGameB);
  const auto game_a = body_json(client().get("/api/v1/archive/games/" + a));
  const auto game_b = body_json(client().get("/api/v1/archive/games/" + b));

  // The ids are given as b then a. The PGN export follows request order and joins the stored PGNs
  // with one blank line.
  const nlohmann::json pgn_request = {{"ids", {b, a}}, {"format", "pgn"}};
  const auto pgn = client().post("/api/v1/archive/export", pgn_request.dump());
  ASSERT_EQ(pgn.status, 200) << pgn.body;
  EXPECT_EQ(body_json(pgn)["pgn"], game_b["document"]["pgn"].get<std::string>() + "\n\n" +
                                       game_a["document"]["pgn"].get<std::string>());

  // A repeated id is exported once per mention, as identical documents. The JSON export leaves out
  // analysis runs.
  const nlohmann::json json_request = {{"ids", {a, a}}, {"format", "json"}};
  const auto exported = client().post("/api/v1/archive/export", json_request.dump());
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_TRUE(exported.body.starts_with(R"({"documents":[{"format":)")) << exported.body;
  // The wrapper's keys come after documents in alphabetical order: format, then version.
  EXPECT_TRUE(exported.body.ends_with(R"(],"format":"pellucor-ostrabine-transfer","version":1})"));
  auto answer = body_json(exported);
  ASSERT_EQ(answer["documents"].size(), 2u);
  EXPECT_EQ(answer["documents"][0], answer["documents"][1]);
  EXPECT_FALSE(answer["documents"][0].contains("analysis_runs"));

  struct Case {
    nlohmann::json body;
    int status;
    std::string answer;
  };
  // Zero ids and 1001 ids share one refusal. The unknown id paired with a bad format answers 404,
  // so existence is checked before the format. The format word is case-sensitive: "PGN" is
  // refused.
  const std::vector<Case> cases = {
      {{{"ids", nlohmann::json::array()}, {"format", "json"}},
       400,
       error_body("invalid_request", "Select 1 to 1000 games")},
      {{{"ids", std::vector<std::string>(1001, a)}, {"format", "json"}},
       400,
       error_body("invalid_request", "Select 1 to 1000 games")},
      {{{"ids", {a, "ffffffffffffffffffffffffffffffff"}}, {"format", "xml"}},
       404,
       error_body("not_found", "Archive resource not found")},
      {{{"ids", {a}}, {"format", "xml"}},
       400,
       error_body("invalid_request", "Unsupported export format")},
      {{{"ids", {a}}, {"format", "PGN"}},
       400,
       error_body("invalid_request", "Unsupported export format")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body.dump().substr(0, 100));
    const auto response = client().post("/api/v1/archive/export", test.body.dump());
    EXPECT_EQ(response.status, test.status);
    EXPECT_EQ(response.body, test.answer);
  }
  // Exactly 1000 ids are accepted, so the upper bound is inclusive.
  const auto thousand = client().post(
      "/api/v1/archive/export",
      nlohmann::json({{"ids", std::vector<std::string>(1000, a)}, {"format", "pgn"}}).dump());
  EXPECT_EQ(thousand.status, 200);
}

TEST_F(ArchiveRoutes, CollectionsAndImportIntoOne) {
  const auto created =
      client().post("/api/v1/archive/collections", R"({"action":"create","name":"Openings"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto answer = body_json(created);
  const std::string collection = answer["id"];
  // The create answer carries the new id and also starts with the collections list.
  EXPECT_TRUE(created.body.starts_with(R"({"collections":[)"));

  const auto listed = client().get("/api/v1/archive/collections");
  ASSERT_EQ(listed.status, 200);
  // A freshly created collection is listed at revision 1.
  EXPECT_NE(listed.body.find(R"({"id":")" + collection + R"(","name":"Openings","revision":1})"),
            std::string::npos)
      << listed.body;

  const nlohmann::json import = {{"pgn", kGameB}, {"collection", collection}};
  ASSERT_EQ(client().post("/api/v1/archive/import", import.dump()).status, 200);
  const auto members = body_json(client().get("/api/v1/archive/games?collection=" + collection));
  EXPECT_EQ(members["games"].size(), 1u);

  // The import's membership raised the collection's revision.
  std::uint64_t revision = 0;
  // The revision is read back rather than assumed, because importing a game into the collection
  // already raised it.
  for (const auto& entry : body_json(client().get("/api/v1/archive/collections"))) {
    if (entry["id"] == collection) revision = entry["revision"];
  }
  ASSERT_GT(revision, 0u);
  const std::string rename =
      R"({"revision":)" + std::to_string(revision) + R"(,"action":"rename","name":"Renamed"})";
  const auto renamed = client().post("/api/v1/archive/collections/" + collection, rename);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(renamed.body.ends_with(R"(],"id":")" + collection + R"("})")) << renamed.body;
  // The same rename again carries the revision that the first rename consumed, so it conflicts.
  const auto stale = client().post("/api/v1/archive/collections/" + collection, rename);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(client()
                .post("/api/v1/archive/collections/nope", R"({"revision":1,"action":"delete"})")
                .status,
            404);
  // Without an id only "create" is possible; the reader passes any action word.
  EXPECT_EQ(client().post("/api/v1/archive/collections", R"({"action":"Create","name":"x"})").body,
            error_body("invalid_request", "Collection name required"));
  // A create with an id field and no name is refused with 422, the status the refusal table pairs
  // with deserialisation failures, not the 400 of a missing name.
  EXPECT_EQ(client().post("/api/v1/archive/collections", R"({"action":"create","id":"x"})").status,
            422);
}

TEST_F(ArchiveRoutes, AnalysisRuns) {
  const std::string id = import_game(
      "[White \"Runs\"]\n[Black \"Test\"]\n[Result \"*\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 *\n");
  const std::string base = "/api/v1/archive/games/" + id + "/analysis-runs";
  EXPECT_EQ(client().get(base).body, R"({"runs":[]})");
  // A missing game gets its own not-found message here, not the generic "Archive resource not
  // found".
  EXPECT_EQ(client().get("/api/v1/archive/games/ffff/analysis-runs").body,
            error_body("not_found", "Archive game was not found"));

  // Expected revision 0 asks to create the run. Saving it a second time with 0 therefore
  // conflicts, because the run now exists at revision 1.
  const std::string save =
      R"({"expected_revision":0,"metadata":{"engine_name":"E"},"payload":{"game_analysis":[]}})";
  const auto saved = client().post(base + "/run-1", save);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(saved.body.starts_with(R"({"id":"run-1","revision":1,"created_at":)"));
  EXPECT_EQ(client().post(base + "/run-1", save).body,
            error_body("conflict", "Analysis run changed; reload before saving"));
  // A run id of 129 characters is refused as an invalid run.
  EXPECT_EQ(client().post(base + "/" + std::string(129, 'a'), save).body,
            error_body("invalid_request", "Invalid analysis run"));
  // Reading the run gives back exactly the text the save answered with.
  EXPECT_EQ(client().get(base + "/run-1").body, saved.body);
  EXPECT_EQ(client().get(base + "/other").body,
            error_body("not_found", "Analysis run was not found"));
  EXPECT_EQ(body_json(client().get(base))["runs"].size(), 1u);
  // A second run gives the batch delete two entries to remove.
  ASSERT_EQ(client().post(base + "/run-2", save).status, 200);

  // The literal `delete` segment is the batch delete; a GET there is a method it does not serve.
  const auto get_delete = client().get(base + "/delete");
  EXPECT_EQ(get_delete.status, 405);
  EXPECT_EQ(get_delete.body, error_body("method_not_allowed", "Unsupported method"));
  // An empty runs list is refused with 400. Objects with id and revision fields fail
  // deserialisation with 422. Only [id, revision] pairs are accepted.
  EXPECT_EQ(client().post(base + "/delete", R"({"runs":[]})").body,
            error_body("invalid_request", "Select between 1 and 1000 analysis runs"));
  EXPECT_EQ(client().post(base + "/delete", R"({"runs":[{"id":"a","revision":1}]})").status, 422);
  const auto deleted = client().post(base + "/delete", R"({"runs":[["run-1",1],["run-2",1]]})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto answer = body_json(deleted);
  // The answer counts the deleted runs and carries the game they belonged to.
  EXPECT_EQ(answer["deleted"], 2);
  EXPECT_EQ(answer["game"]["id"], id);
  EXPECT_EQ(client().get(base).body, R"({"runs":[]})");
}

TEST_F(ArchiveRoutes, RefusalsAsTheClientSeesThem) {
  struct Case {
    std::string target;
    std::string body;
    std::optional<std::string> type;
    int status;
    std::string answer;  // exact body, or the beginning of a plain-text one
  };
  const std::string malformed = error_body("invalid_request", "Malformed request");
  // Broken, empty or trailing JSON is malformed (400). A wrong or missing Content-Type is 415, and
  // an unknown or missing field is 422, both as plain text. Supplying both or neither of documents
  // and PGN, or an empty document list, draws the archive's own 400. A path segment that decodes
  // to an invalid byte is malformed.
  const std::vector<Case> cases = {
      {"/api/v1/archive/import", "{", "application/json", 400, malformed},
      {"/api/v1/archive/import", "", "application/json", 400, malformed},
      {"/api/v1/archive/import", R"({"pgn":"x"} x)", "application/json", 400, malformed},
      {"/api/v1/archive/import", R"({"pgn":"x"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/v1/archive/import", "", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/v1/archive/import", R"({"pgn":"x","extra":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`"},
      {"/api/v1/archive/import", "{}", "application/json", 400,
       error_body("invalid_request", "Provide documents or PGN, exclusively")},
      {"/api/v1/archive/import", R"({"documents":[],"pgn":"x"})", "application/json", 400,
       error_body("invalid_request", "Provide documents or PGN, exclusively")},
      {"/api/v1/archive/import", R"({"documents":[]})", "application/json", 400,
       error_body("invalid_request", "Import requires 1 to 1000 games")},
      {"/api/v1/archive/games/x/analysis-runs/delete", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `runs`"},
      {"/api/v1/archive/games/%FF/update", "{}", "application/json", 400, malformed},
      {"/api/v1/archive/collections", R"({"action":"create","name":"x"})", std::nullopt, 415,
       "Expected"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.target + " " + test.body);
    const auto response = client().post(test.target, test.body, test.type);
    EXPECT_EQ(response.status, test.status) << response.body;
    // A prefix match lets the plain-text cases name only the start of their answer.
    EXPECT_TRUE(response.body.starts_with(test.answer)) << response.body;
    // The 415 and 422 refusals are plain text, not the JSON error shape used for the other
    // answers.
    if (test.status == 415 || test.status == 422) {
      EXPECT_TRUE(response.header("Content-Type").starts_with("text/plain"));
    }
  }
  // An unknown key, a non-numeric or empty limit, and a repeated key all make the query malformed.
  for (const std::string query : {"page=2", "limit=abc", "limit=", "white=a&white=b"}) {
    EXPECT_EQ(client().get("/api/v1/archive/games?" + query).body, malformed) << query;
  }
}

// The browser application's numbers are doubles: an integer beyond 64 bits in its record is
// stored as the nearest double and comes back as that double, as the browser would read the
// number it sent; one beyond a double, or such an integer outside the record, is malformed.
TEST_F(ArchiveRoutes, IntegersBeyond64BitsInARecordComeBackAsDoubles) {
  // The record's json field is a string holding escaped JSON. The lambda places the number under
  // test as the record's "n" and the version string as the document's version.
  const std::string saved = R"({\"board\":\"b\",\"history\":[]})";
  auto body = [&](const std::string& number, const std::string& version) {
    return R"({"documents":[{"format":"pellucor-ostrabine-game","version":)" + version +
           R"(,"pgn":"1. d4 d5 2. c4 e6 *","record":{"id":"wide","json":")" + saved + R"(","n":)" +
           number + "}}]}";
  };
  struct Case {
    std::string number;
    std::string version;
    int status;
    std::string written;  // the number as the stored game's answer writes it
  };
  const std::string malformed = error_body("invalid_request", "Malformed request");
  // 18446744073709551616 is one past the largest unsigned 64-bit value and comes back as a double
  // written with ".0". One below the smallest signed 64-bit value rounds to that smallest value as
  // a double. Thirty digits come back in exponent form, while the two 64-bit extremes stay
  // integers. A 401-digit number is beyond a double, and an over-wide integer as the version lies
  // outside the record; both are malformed.
  const std::vector<Case> cases = {
      {"18446744073709551616", "1", 200, "18446744073709551616.0"},
      {"-9223372036854775809", "1", 200, "-9223372036854775808.0"},
      {"123456789012345678901234567890", "1", 200, "1.2345678901234568e+29"},
      {"18446744073709551615", "1", 200, "18446744073709551615"},
      {"-9223372036854775808", "1", 200, "-9223372036854775808"},
      {"1" + std::string(400, '0'), "1", 400, ""},
      {"1", "18446744073709551616", 400, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.number.substr(0, 40) + " version " + test.version);
    const auto imported = client().post("/api/v1/archive/import", body(test.number, test.version));
    ASSERT_EQ(imported.status, test.status) << imported.body;
    if (test.status != 200) {
      EXPECT_EQ(imported.body, malformed);
      continue;
    }
    const auto ids = body_json(imported)["ids"];
    ASSERT_EQ(ids.size(), 1u) << imported.body;
    const auto read = client().get("/api/v1/archive/games/" + ids[0].get<std::string>());
    ASSERT_EQ(read.status, 200) << read.body;
    // Checks the stored text form first, then the value a client would parse from it.
    EXPECT_NE(read.body.find(R"("n":)" + test.written + "}"), std::string::npos) << read.body;
    // A client reads back the number it would have read from its own text.
    const auto n = body_json(read)["document"]["record"]["n"];
    EXPECT_EQ(n.get<double>(), std::strtod(test.number.c_str(), nullptr));
  }
}

// Puzzle collections set up their positions with move number 0: the game imports from move 1
// and keeps its FEN tag exactly as written.
TEST_F(ArchiveRoutes, ImportKeepsAFenTagWithMoveNumberZero) {
  // The FEN's final field, 0, is the move number the game must still import from move 1 with.
  const std::string fen = "r3k2r/ppp2Npp/1b5n/4p2b/2B1P2q/BQP2P2/P5PP/RN5K w kq - 1 0";
  const std::string id = import_game("[Event \"Puzzle\"]\n[FEN \"" + fen +
                                     "\"]\n[SetUp \"1\"]\n\n1. Bb5+ c6 2. Qe6+ Qe7 3. Qxe7# *\n");
  ASSERT_FALSE(id.empty());
  const auto read = client().get("/api/v1/archive/games/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  const auto document = body_json(read)["document"];
  EXPECT_EQ(document["metadata"]["FEN"], fen);
  const std::string pgn = document["pgn"];
  EXPECT_NE(pgn.find("[FEN \"" + fen + "\"]\n"), std::string::npos) << pgn;
  // The stored movetext gives each Black move its own numbered ellipsis, and counting starts at 1.
  EXPECT_NE(pgn.find("\n\n1. Bb5+ 1... c6 2. Qe6+ 2... Qe7 3. Qxe7# *"), std::string::npos) << pgn;
}

// A line whose first character other than spaces and tabs is "%" is an escape line, the first
// one also behind a byte-order mark: the import passes over them and finds the one game around.
TEST_F(ArchiveRoutes, ImportPassesOverEscapeLines) {
  struct Case {
    const char* what;
    std::string pgn;
    std::string event;  // of the one game imported
  };
  const std::vector<Case> cases = {
      {"byte-order mark, then an exporter's line",
       "\xEF\xBB\xBF% exported by Exporter\n[Event \"E1\"]\n\n1. e4 e5 2. Nf3 Nc6 *\n", "E1"},
      {"indented lines between tags and in the movetext",
       "[Event \"E2\"]\n  % note\n[Site \"?\"]\n\n1. d4 d5\n\t% 2. c4 (\n2. Nf3 Nf6 *\n", "E2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = client().post("/api/v1/archive/import", pgn_body(c.pgn));
    EXPECT_EQ(response.status, 200) << response.body;
    // Skips reading ids from a failed answer.
    if (response.status != 200) continue;
    const auto answer = body_json(response);
    EXPECT_EQ(answer["imported"], 1);
    ASSERT_EQ(answer["ids"].size(), 1u);
    const auto read = client().get("/api/v1/archive/games/" + answer["ids"][0].get<std::string>());
    EXPECT_EQ(body_json(read)["document"]["metadata"]["Event"], c.event);
  }
}

// A comment too long to keep refuses the import in the archive's words, not as malformed text.
TEST_F(ArchiveRoutes, ImportRefusesACommentOverTheLimit) {
  // One byte over 8 MiB of comment text keeps the request under the 16 MiB body limit, so the
  // refusal comes from the archive and not from the frame.
  const std::string pgn = std::string("1. e4 {").append(8 * 1024 * 1024 + 1, 'c').append("} *\n");
  const auto response = client().post("/api/v1/archive/import", pgn_body(pgn));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body,
            error_body("invalid_request", "Game metadata or PGN exceeds supported limits"));
}

TEST_F(ArchiveRoutes, StatsAnswer) {
  const auto stats = client().get("/api/v1/archive/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto answer = body_json(stats);
  EXPECT_TRUE(answer.is_object());
  // nlohmann's dump writes compact text with keys in sorted order. Equality with the raw body
  // therefore proves the stats answer has the same form.
  EXPECT_EQ(stats.body, nlohmann::json::parse(stats.body).dump());  // compact, keys in order
}

TEST_F(ArchiveRoutes, BodyLimitIs16MiB) {
  // One byte more is refused by the frame's body limit (413 before any reader; the client sees the
  // connection closed under its upload, so only the limit itself is checked here).
  host::Limits limits;
  // The import and the game update routes both get the 16 MiB limit.
  EXPECT_EQ(frame::body_limit_for(limits, "/api/v1/archive/import"), 16u * 1024 * 1024);
  EXPECT_EQ(frame::body_limit_for(limits, "/api/v1/archive/games/x/update"), 16u * 1024 * 1024);
  // Exactly the limit is read (white space around a small body).
  std::string exact = R"({"pgn":""})";
  // Trailing spaces pad a valid body to exactly 16 MiB. The 400 for the empty PGN shows the body
  // got past the frame to the reader.
  exact.resize(16 * 1024 * 1024, ' ');
  const auto read = client().post("/api/v1/archive/import", exact);
  EXPECT_EQ(read.status, 400) << read.body;
  EXPECT_NE(read.body.find("invalid_request"), std::string::npos);
}

// A backup downloaded from one service restores into a new one and downloads again unchanged.
TEST_F(ArchiveRoutes, BackupRestoresByteForByte) {
  const std::string id = import_game(kGameA);
  ASSERT_FALSE(id.empty());
  const std::string save =
      R"({"expected_revision":0,"metadata":{"engine_name":"E"},"payload":{"game_analysis":[{"d":1}]}})";
  ASSERT_EQ(client().post("/api/v1/archive/games/" + id + "/analysis-runs/r1", save).status, 200);
  ASSERT_EQ(
      client().post("/api/v1/archive/collections", R"({"action":"create","name":"Kept"})").status,
      200);
  // The backup now contains at least a game, an analysis run and a collection.
  const auto backup = client().get("/api/v1/archive/backup");
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_TRUE(backup.body.starts_with(R"({"collections":[)"));

  std::string error;
  // A second server starts with an empty archive. Restoring and downloading again must reproduce
  // the first backup byte for byte.
  auto fresh = RunningServer::start({}, &error);
  ASSERT_TRUE(fresh) << error;
  ArchiveClient other(*fresh);
  const auto restored = other.post("/api/v1/archive/restore", backup.body);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(restored.body.starts_with(R"({"restored":)"));
  EXPECT_EQ(other.get("/api/v1/archive/backup").body, backup.body);
  // A second restore into the now full archive is refused and changes nothing.
  const auto again = other.post("/api/v1/archive/restore", backup.body);
  EXPECT_EQ(again.status, 409);
  // Truncated JSON is malformed (400), while well-formed JSON of the wrong shape fails
  // deserialisation (422).
  EXPECT_EQ(other.post("/api/v1/archive/restore", R"({"format":"x",)").body,
            error_body("invalid_request", "Malformed request"));
  EXPECT_EQ(other.post("/api/v1/archive/restore", R"({"format":"x"})").status, 422);
}

// Without an archive every route answers archive_disabled once its request has been read.
TEST(ArchiveDisabled, EveryRouteAnswersDisabled) {
  ServerOptions options;
  // Setting archive to null in the configuration starts the server without an archive.
  options.edit_config = [](nlohmann::json& config) { config["archive"] = nullptr; };
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_TRUE(server) << error;
  ArchiveClient client(*server);
  const std::string disabled =
      error_body("archive_disabled", "Archive is disabled in local configuration");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Each body is shaped to pass extraction, so the disabled answer is what remains.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/archive/games", ""},
      {"GET", "/api/v1/archive/stats", ""},
      {"GET", "/api/v1/archive/games/x", ""},
      {"GET", "/api/v1/archive/games/x/analysis-runs", ""},
      {"POST", "/api/v1/archive/games/x/analysis-runs/delete", R"({"runs":[["a",1]]})"},
      {"GET", "/api/v1/archive/games/x/analysis-runs/y", ""},
      {"POST", "/api/v1/archive/games/x/analysis-runs/y",
       R"({"expected_revision":0,"metadata":null,"payload":null})"},
      {"POST", "/api/v1/archive/games/x/update",
       R"({"revision":1,"document":{"format":"f","version":1,"pgn":""}})"},
      {"POST", "/api/v1/archive/games/x/delete", R"({"revision":1})"},
      {"POST", "/api/v1/archive/import", "{}"},
      {"POST", "/api/v1/archive/export", R"({"ids":[],"format":"x"})"},
      {"GET", "/api/v1/archive/collections", ""},
      {"POST", "/api/v1/archive/collections", R"({"action":"x"})"},
      {"POST", "/api/v1/archive/collections/c", R"({"action":"x"})"},
      {"GET", "/api/v1/archive/backup", ""},
      {"POST", "/api/v1/archive/restore",
       R"({"format":"x","schema_version":4,"games":[],"collections":[],"memberships":[]})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.method + " " + test.target);
    const auto response = client.send(
        test.method, test.target, test.body,
        test.method == "POST" ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, disabled);
  }
  // Extraction comes first.
  EXPECT_EQ(client.get("/api/v1/archive/games?page=1").body,
            error_body("invalid_request", "Malformed request"));
  EXPECT_EQ(client.post("/api/v1/archive/restore", "{").body,
            error_body("invalid_request", "Malformed request"));
  EXPECT_EQ(client.post("/api/v1/archive/collections", "{}", std::nullopt).status, 415);
  EXPECT_EQ(client.get("/api/v1/archive/games/x/analysis-runs/delete").status, 405);
}

// GETs under the archive and the export are archive reads; the backup and other POSTs are
// ordinary requests.
TEST(ArchiveBudgets, ReadsAndOrdinaryRequestsCountApart) {
  ServerOptions options;
  // Two small budgets that a few requests exhaust: three archive reads and two ordinary requests.
  options.edit_config = [](nlohmann::json& config) {
    config["limits"]["archive_reads_per_minute"] = 3;
    config["limits"]["requests_per_minute"] = 2;
  };
  std::string error;
  auto server = RunningServer::start(options, &error);
  ASSERT_TRUE(server) << error;
  ArchiveClient client(*server);
  const std::string export_body = R"({"ids":[],"format":"json"})";
  // Three archive reads of different routes, then the fourth is over its budget.
  EXPECT_EQ(client.get("/api/v1/archive/stats").status, 200);
  EXPECT_EQ(client.get("/api/v1/archive/collections").status, 200);
  // The export with no ids is refused with 400 yet still spends an archive read.
  EXPECT_EQ(client.post("/api/v1/archive/export", export_body).status, 400);
  const auto over = client.get("/api/v1/archive/games");
  EXPECT_EQ(over.status, 429);
  EXPECT_NE(over.body.find("rate_limited"), std::string::npos);
  // The ordinary budget is untouched by them.
  EXPECT_EQ(client.get("/api/v1/archive/backup").status, 200);
  EXPECT_EQ(client.post("/api/v1/archive/collections", R"({"action":"x"})").status, 400);
  EXPECT_EQ(client.get("/api/v1/archive/backup").status, 429);
}

}  // namespace
}  // namespace pellucor::test
