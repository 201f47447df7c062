// The strict readers of the archive request bodies and of the games query string: the matrix of
// 415 / 400 / 422 refusals, the positional forms, defaults and nulls, the nesting limits, and
// where an integer beyond 64 bits reads as a double.
#include <gtest/gtest.h>

#include <expected>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "routes/archive/body_reader.hpp"
#include "routes/archive/request_bodies.hpp"

namespace pellucor::archive::routes {
namespace {

// Media type sent to every reader outside the matrix's Content-Type cases.
constexpr std::string_view kJson = "application/json";

// Wraps `innermost` in `levels` JSON arrays. For example, nested(2) is "[[0]]", two levels deep.
std::string nested(int levels, std::string_view innermost = "0") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += '[';
  text += innermost;
  for (int i = 0; i < levels; ++i) text += ']';
  return text;
}

// Smallest game document the update cases use as their `document` member.
const std::string kDocument = R"({"format":"pellucor-ostrabine-game","version":1,"pgn":"1. e4 *"})";

// One body sent to one reader, and how it must be refused ("" expects acceptance).
struct BodyCase {
  // Name matched as text by refusal_of; a name it does not know fails the test.
  std::string reader;
  // No value sends no Content-Type at all, which the matrix expects refused with 415.
  std::optional<std::string> type;
  std::string body;
  unsigned status;       // 0: accepted
  std::string contains;  // part of the refusal text
};

// Each reader returns a different success type, so only the refusal is kept to let every reader
// share one table. A reader name that matches none adds a failure and then reads as accepted.
std::optional<Refusal> refusal_of(const BodyCase& test) {
  std::optional<std::string_view> type;
  if (test.type) type = *test.type;
  auto check = [](auto result) -> std::optional<Refusal> {
    if (result) return std::nullopt;
    return result.error();
  };
  if (test.reader == "Import") return check(read_import(type, test.body));
  if (test.reader == "Export") return check(read_export(type, test.body));
  if (test.reader == "CollectionEdit") return check(read_collection_edit(type, test.body));
  if (test.reader == "Update") return check(read_update(type, test.body));
  if (test.reader == "Save") return check(read_save(type, test.body));
  if (test.reader == "Revision") return check(read_revision(type, test.body));
  if (test.reader == "Delete") return check(read_delete(type, test.body));
  if (test.reader == "Backup") return check(read_backup_body(type, test.body));
  ADD_FAILURE() << "no reader " << test.reader;
  return std::nullopt;
}

// Payload depth counts from the body: the body object is level 1, so nested(126) reaches 127 and
// is accepted, while nested(127) reaches 128 and is refused as malformed, not as a data error.
TEST(ArchiveBodies, RefusalMatrix) {
  const std::string deep_payload_ok =
      R"({"expected_revision":0,"metadata":null,"payload":)" + nested(126) + "}";
  const std::string deep_payload_bad =
      R"({"expected_revision":0,"metadata":null,"payload":)" + nested(127) + "}";
  // Each group is refused at its own stage: media type (415) before parsing, malformed text (400),
  // then data that parses but fails its shape (422). The Export and Backup cases at the end show
  // the shape is checked while the text is read, so an unknown key is reported before a truncated
  // body.
  const std::vector<BodyCase> cases = {
      // Media type: checked before the body is looked at.
      {"Import", std::nullopt, "", 415, "Expected request with `Content-Type: application/json`"},
      {"Import", "text/plain", R"({"pgn":"x"})", 415, "Content-Type"},
      {"Import", "application/jsonx", R"({"pgn":"x"})", 415, "Content-Type"},
      {"Import", "Application/JSON; charset=utf-8", R"({"pgn":"x"})", 0, ""},
      {"Import", "application/vnd.pellucor+json", R"({"pgn":"x"})", 0, ""},
      {"Import", "text/plain+json", R"({"pgn":"x"})", 415, "Content-Type"},
      // Malformed: 400.
      {"Import", kJson.data(), "", 400, "Failed to parse the request body as JSON"},
      {"Import", kJson.data(), R"({"pgn":"x"} x)", 400, "Failed to parse"},
      {"Import", kJson.data(), R"({"pgn":"x")", 400, "Failed to parse"},
      {"Import", kJson.data(), "\xEF\xBB\xBF{}", 400, "Failed to parse"},
      {"Import", kJson.data(),
       R"({"pgn":"x"} )"
       "\r\n\t",
       0, ""},
      {"Delete", kJson.data(), R"([[["a",1]],2])", 400, "Failed to parse"},
      {"Revision", kJson.data(), R"({"revision":1,"analysis_runs":[["a",1,2]]})", 400,
       "Failed to parse"},
      {"Save", kJson.data(), deep_payload_bad, 400, "Failed to parse"},
      {"Save", kJson.data(), deep_payload_ok, 0, ""},
      // Data errors: 422 with the member path and the reader's message.
      {"Import", kJson.data(), R"({"pgn":"x","extra":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, "
       "expected one of `documents`, `pgn`, `collection` at line 1 column "},
      {"Import", kJson.data(), R"({"pgn":5})", 422,
       "pgn: invalid type: integer `5`, expected a string"},
      {"Import", kJson.data(), R"({"pgn":"a","pgn":"b"})", 422, "duplicate field `pgn`"},
      {"Import", kJson.data(), R"({"documents":[{"format":"x","version":1,"pgn":"","Pgn":""}]})",
       422, "documents[0]: unknown field `Pgn`"},
      {"Import", kJson.data(), "5", 422, "invalid type: integer `5`, expected struct Import"},
      {"Delete", kJson.data(), "{}", 422, "missing field `runs`"},
      {"Delete", kJson.data(), R"({"runs":[],"x":1})", 422, "unknown field `x`, expected `runs`"},
      {"Delete", kJson.data(), R"({"runs":[{"id":"a","revision":1}]})", 422,
       "runs[0]: invalid type: map, expected a tuple of size 2"},
      {"Delete", kJson.data(), R"({"runs":null})", 422, "runs: invalid type: null"},
      {"Update", kJson.data(), R"({"revision":1,"revision":2,"document":)" + kDocument + "}", 422,
       "duplicate field `revision`"},
      {"Update", kJson.data(), R"({"revision":"3","document":)" + kDocument + "}", 422,
       "revision: invalid type: string \"3\", expected u64"},
      {"Update", kJson.data(), R"({"revision":-1,"document":)" + kDocument + "}", 422,
       "revision: invalid value: integer `-1`, expected u64"},
      {"Update", kJson.data(), R"({"revision":3.0,"document":)" + kDocument + "}", 422,
       "revision: invalid type: floating point `3.0`, expected u64"},
      {"Update", kJson.data(), R"({"revision":18446744073709551616,"document":)" + kDocument + "}",
       422, "invalid value"},
      {"Update", kJson.data(), R"({"revision":1,"document":{"format":"x"}})", 422,
       "document: missing field `version`"},
      {"Revision", kJson.data(), R"({"revision":1,"analysis_runs":[["a"]]})", 422,
       "analysis_runs[0]: invalid length 1, expected a tuple of size 2"},
      {"Save", kJson.data(), R"({"metadata":{},"payload":{}})", 422,
       "missing field `expected_revision`"},
      {"Save", kJson.data(), R"({"expected_revision":0,"metadata":{},"payload":{},"revision":1})",
       422, "unknown field `revision`, expected one of `expected_revision`, `metadata`, `payload`"},
      {"Save", kJson.data(), R"([0])", 422,
       "invalid length 1, expected struct Save with 3 elements"},
      {"Save", kJson.data(), R"({"expected_revision":0,"metadata":{"a":1,"a":2},"payload":{}})",
       422, "metadata: duplicate field `a`"},
      {"CollectionEdit", kJson.data(), "[]", 422,
       "invalid length 1, expected struct CollectionEdit with 4 elements"},
      {"CollectionEdit", kJson.data(), R"({"action":"rename","name":null})", 422,
       "name: invalid type: null, expected a string"},
      {"CollectionEdit", kJson.data(), R"({"action":"add","games":[1]})", 422,
       "games[0]: invalid type: integer `1`, expected a string"},
      {"CollectionEdit", kJson.data(), R"({"action":"add","id":"x"})", 422, "unknown field `id`"},
      {"Export", kJson.data(), R"({"ids":[]})", 422, "missing field `format`"},
      // Reading order: the unknown key is met before the text breaks off.
      {"Export", kJson.data(), R"({"idz":)", 422, "unknown field `idz`"},
      {"Backup", kJson.data(), R"({"format":"x"})", 422, "Failed to deserialize"},
      {"Backup", kJson.data(), R"({"format":"x",)", 400, "Failed to parse"},
  };
  // An accepted case must yield no refusal. A refused case must match the status, and its text
  // must contain `contains`, so the expected strings may be fragments.
  for (const BodyCase& test : cases) {
    SCOPED_TRACE(test.reader + " " + test.body.substr(0, 120));
    auto refusal = refusal_of(test);
    if (test.status == 0) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when a
      // refusal exists.
      EXPECT_FALSE(refusal) << refusal->text;
      continue;
    }
    // Stops the case before an absent refusal would be dereferenced below.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, test.status) << refusal->text;
    EXPECT_NE(refusal->text.find(test.contains), std::string::npos) << refusal->text;
  }
}

TEST(ArchiveBodies, ReadsDefaultsNullsAndPositionalForms) {
  // Omitted members take defaults: revision 0 and no games.
  auto edit = read_collection_edit(kJson, R"({"action":"create","name":"N"})");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->revision, 0u);
  EXPECT_EQ(edit->name, "N");
  EXPECT_TRUE(edit->games.empty());
  // A positional array fills the members in order, here revision, action and name.
  auto positional = read_collection_edit(kJson, R"([5,"rename","Name"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->revision, 5u);
  EXPECT_EQ(positional->action, "rename");
  EXPECT_EQ(positional->name, "Name");

  // A null member reads as absent. An empty array, by contrast, is present and empty, as the next
  // read shows.
  auto import = read_import(kJson, R"({"documents":null,"pgn":"1. e4 *"})");
  ASSERT_TRUE(import);
  EXPECT_FALSE(import->documents);
  EXPECT_EQ(import->pgn, "1. e4 *");
  auto empty_list = read_import(kJson, R"({"documents":[],"pgn":null})");
  ASSERT_TRUE(empty_list);
  ASSERT_TRUE(empty_list->documents);
  EXPECT_TRUE(empty_list->documents->empty());
  EXPECT_FALSE(empty_list->pgn);
  // Every import member is optional, so an empty object reads with none of them set.
  auto nothing = read_import(kJson, "{}");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->documents || nothing->pgn || nothing->collection);

  // A document's metadata and record keep the last of a repeated member.
  auto document = read_import(
      kJson,
      R"({"documents":[{"format":"f","version":1,"pgn":"","metadata":{"White":"A","Black":"B","White":"C"}}]})");
  // The error text is evaluated only if the read failed. The matrix refuses a repeated top-level
  // member with 422, while here the second "White" simply replaces the first.
  ASSERT_TRUE(document) << document.error().text;
  EXPECT_EQ((*document->documents)[0].metadata.at("White"), "C");

  // A null analysis_runs reads as absent. A one-element positional array sets only the revision.
  auto revision = read_revision(kJson, R"({"revision":4,"analysis_runs":null})");
  ASSERT_TRUE(revision);
  EXPECT_FALSE(revision->analysis_runs);
  auto short_revision = read_revision(kJson, "[4]");
  ASSERT_TRUE(short_revision);
  EXPECT_EQ(short_revision->revision, 4u);
  // Delete's positional form is a one-element array holding the runs. Each run is an id and a
  // revision, and the second run shows that 18446744073709551615 (2^64 − 1) reads in full.
  auto runs = read_delete(kJson, R"([[["a",1],["b",18446744073709551615]]])");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->runs.size(), 2u);
  EXPECT_EQ(runs->runs[1].second, 18446744073709551615ULL);

  // Save keeps metadata and payload as JSON values, so a null stays a null value rather than a
  // missing member.
  auto save = read_save(kJson, R"({"expected_revision":0,"metadata":null,"payload":null})");
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->metadata.is_null());
  EXPECT_TRUE(save->payload.is_null());
}

// The record sits three levels into the body: the envelope object, the documents array and the
// document object. Yet nested(127) inside it is accepted and nested(128) refused, so the record's
// 127-level limit counts from the record itself.
TEST(ArchiveBodies, ImportAllowsRecordsAsDeepAsTheirOwnLimit) {
  // A record that nests the full limit of its own (as a stored document's record may) is read
  // inside an import's envelope; one level more is refused.
  auto body = [](int record_levels) {
    return R"({"documents":[{"format":"f","version":1,"pgn":"","record":)" + nested(record_levels) +
           "}]}";
  };
  auto accepted = read_import(kJson, body(127));
  EXPECT_TRUE(accepted) << accepted.error().text;
  auto refused = read_import(kJson, body(128));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400u);
  // Anywhere else the plain limit holds.
  auto elsewhere =
      read_import(kJson, R"({"documents":[{"format":"f","version":1,"pgn":"","metadata":{"a":)" +
                             nested(127) + "}}]}");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().status, 400u);
  // The update's document keeps the plain limit: 127 levels counted from the body.
  auto update = read_update(
      kJson, R"({"revision":1,"document":{"format":"f","version":1,"pgn":"","record":)" +
                 nested(125) + "}}");
  EXPECT_TRUE(update) << update.error().text;
  auto deeper = read_update(
      kJson, R"({"revision":1,"document":{"format":"f","version":1,"pgn":"","record":)" +
                 nested(126) + "}}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().status, 400u);
}

// An integer beyond 64 bits inside a document's `record` reads as the nearest double, wherever
// the document lies in its body and in either form; anywhere else, a run's content and the
// document's own members included, the body stays malformed.
TEST(ArchiveBodies, WideIntegersReadAsDoublesOnlyInsideARecord) {
  // 2^64 (one past the largest u64) and −2^63 − 1 (one below the smallest i64): each lies just
  // outside every 64-bit integer type.
  const std::string wide = "18446744073709551616";
  const std::string negative_wide = "-9223372036854775809";
  auto document = [](const std::string& record) {
    return R"({"format":"f","version":1,"pgn":"","record":)" + record + "}";
  };
  // Minimal backup body holding one game whose document is `document_text`; the games list is the
  // only place a record occurs.
  auto backup = [](const std::string& document_text) {
    return R"({"format":"f","schema_version":4,"collections":[],"memberships":[],"games":[)"
           R"({"id":"g","revision":1,"created_at":0,"updated_at":0,"document":)" +
           document_text + "}]}";
  };
  struct Case {
    const char* name;
    std::string reader;
    std::string body;
    std::optional<nlohmann::json> record;  // as read; none: refused as malformed
  };
  // Cases with a record expect those values as doubles; the rest expect a 400. In the positional
  // import the document array holds format, version, record and pgn, so the wide value lies in the
  // record. A 1 followed by 400 zeros is beyond any double and is refused even inside a record.
  const std::vector<Case> cases = {
      {"import", "Import", R"({"documents":[)" + document(R"({"n":)" + wide + "}") + "]}",
       nlohmann::json{{"n", 18446744073709551616.0}}},
      {"import, positional envelope and document", "Import",
       R"([[["f",1,{"a":[)" + negative_wide + R"(,7]},""]],null,null])",
       nlohmann::json{{"a", {-9223372036854775809.0, 7}}}},
      {"import, the record itself", "Import", R"({"documents":[)" + document(wide) + "]}",
       nlohmann::json(18446744073709551616.0)},
      {"update", "Update", R"({"revision":1,"document":)" + document(R"([[)" + wide + "]]") + "}",
       nlohmann::json{{18446744073709551616.0}}},
      {"update, positional", "Update", "[1," + document(R"({"n":)" + wide + "}") + "]",
       nlohmann::json{{"n", 18446744073709551616.0}}},
      {"backup", "Backup", backup(document(R"({"n":)" + wide + "}")),
       nlohmann::json{{"n", 18446744073709551616.0}}},
      {"import, beyond a double", "Import",
       R"({"documents":[)" + document(R"({"n":1)" + std::string(400, '0') + "}") + "]}",
       std::nullopt},
      {"import, version", "Import",
       R"({"documents":[{"format":"f","version":)" + wide + R"(,"pgn":""}]})", std::nullopt},
      {"import, metadata", "Import",
       R"({"documents":[{"format":"f","version":1,"pgn":"","metadata":{"n":)" + wide + "}}]}",
       std::nullopt},
      {"import, a run's payload", "Import",
       R"({"documents":[{"format":"f","version":1,"pgn":"","analysis_runs":[["r",1,0,{},)" + wide +
           "]]}]}",
       std::nullopt},
      {"import, beside the documents", "Import", R"({"documents":[],"collection":)" + wide + "}",
       std::nullopt},
      {"save", "Save", R"({"expected_revision":0,"metadata":{},"payload":{"n":)" + wide + "}}",
       std::nullopt},
      {"backup, beside the document", "Backup",
       R"({"format":"f","schema_version":4,"collections":[],"memberships":[],"games":[],"n":)" +
           wide + "}",
       std::nullopt},
  };
  // The record of the one document in the body, or the refusal's text.
  auto record_of = [](const Case& c) -> std::expected<std::optional<nlohmann::json>, std::string> {
    // Only Import, Update and Backup bodies are looked into; any other reader name falls through
    // to the backup reader.
    if (c.reader == "Import") {
      auto import = read_import(kJson, c.body);
      if (!import) return std::unexpected(import.error().text);
      return (*import->documents)[0].record;
    }
    if (c.reader == "Update") {
      auto update = read_update(kJson, c.body);
      if (!update) return std::unexpected(update.error().text);
      return update->document.record;
    }
    auto restored = read_backup_body(kJson, c.body);
    if (!restored) return std::unexpected(restored.error().text);
    return restored->games[0].document.record;
  };
  // A case that expects a refusal goes through refusal_of only for its dispatch. The 400 placed in
  // the BodyCase is not read there; the check is on the refusal's own status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.record) {
      auto refusal = refusal_of(BodyCase{c.reader, std::string(kJson), c.body, 400, ""});
      EXPECT_TRUE(refusal && refusal->status == 400u) << (refusal ? refusal->text : "accepted");
      continue;
    }
    auto record = record_of(c);
    EXPECT_TRUE(record) << record.error();
    if (!record) continue;
    // Compares the optional records directly: an absent record on one side only is a mismatch.
    EXPECT_EQ(*record, c.record);
    // Read as doubles, not as integers that happen to compare equal.
    if (*record) {
      // Written out, a double and an integer of the same value give different text, so this
      // comparison catches a record read as the wrong number kind.
      EXPECT_EQ(json::write_json(**record), json::write_json(*c.record));
    }
  }
}

// Memory that runs out mid-read is no fault of the body: it fails the request as it is, never as
// a malformed body. The failure is injected through the reader's own hook.
TEST(ArchiveBodies, AnAllocationFailureIsNotAMalformedBody) {
  // The duplicate "k" makes the reader consult last_member_wins, whose throw stands in for memory
  // running out. The exception must leave read_shaped_body as it is rather than become a 400
  // refusal.
  const Shape any{ShapeKind::any};
  json::ReadOptions options;
  options.last_member_wins = [](std::string_view) -> bool { throw std::bad_alloc(); };
  EXPECT_THROW((void)read_shaped_body(R"({"k":1,"k":2})", any, options), std::bad_alloc);
}

struct QueryCase {
  std::string target;
  bool accepted;
};

// In this reader '+' decodes to a space, as white=a+b shows below, so limit=%2B7 is accepted and
// limit=+7 refused. The limit is 32-bit: 4294967295 passes and 4294967296 does not. Keys are case
// sensitive, page is unknown here, and any repeat is refused. Empty pairs from "&&" or a trailing
// '&' are skipped.
TEST(ArchiveGamesQuery, AcceptsAndRefuses) {
  const std::vector<QueryCase> cases = {
      {"/api/v1/archive/games", true},
      {"/api/v1/archive/games?", true},
      {"/api/v1/archive/games?limit=0", true},
      {"/api/v1/archive/games?limit=%2B7", true},
      {"/api/v1/archive/games?white&&black=x&", true},
      {"/api/v1/archive/games?limit=4294967295", true},
      {"/api/v1/archive/games?page=2", false},
      {"/api/v1/archive/games?limit=abc", false},
      {"/api/v1/archive/games?limit=", false},
      {"/api/v1/archive/games?limit", false},
      {"/api/v1/archive/games?limit=-1", false},
      {"/api/v1/archive/games?limit=+7", false},
      {"/api/v1/archive/games?limit=4294967296", false},
      {"/api/v1/archive/games?white=a&white=b", false},
      {"/api/v1/archive/games?white=a&white=a", false},
      {"/api/v1/archive/games?White=a", false},
  };
  for (const QueryCase& test : cases) {
    SCOPED_TRACE(test.target);
    auto query = read_games_query(test.target);
    EXPECT_EQ(query.has_value(), test.accepted);
    // Every refusal shares status 400 and one text prefix, so the case only needs to say accepted
    // or not.
    if (!query) {
      EXPECT_EQ(query.error().status, 400u);
      EXPECT_TRUE(query.error().text.starts_with("Failed to deserialize query string"));
    }
  }
  // Decoding is lenient: %41 becomes 'A', and the invalid %zz and a trailing lone '%' stay as
  // written. %2B007 reads as 7. %FF is not valid UTF-8 and becomes EF BF BD, the UTF-8 form of
  // U+FFFD.
  auto decoded = read_games_query("/x?white=a+b&black=%41%zz%&limit=%2B007&opening=%FF");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->white, "a b");
  EXPECT_EQ(decoded->black, "A%zz%");
  EXPECT_EQ(decoded->limit, 7u);
  EXPECT_EQ(decoded->opening, "\xEF\xBF\xBD");
  // A key with no '=' reads as an empty string for a text field. A bare limit is refused instead,
  // as the cases above show.
  auto bare = read_games_query("/x?white");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->white, "");
}

// Path segments differ from the query string: '+' stays '+', and invalid UTF-8 is refused rather
// than replaced. A malformed escape is still kept as written.
TEST(ArchivePathSegments, DecodeToUtf8OrRefuse) {
  EXPECT_EQ(decode_path_segment("a%20b+c"), "a b+c");
  EXPECT_EQ(decode_path_segment("%zz"), "%zz");
  EXPECT_FALSE(decode_path_segment("%FF"));
}

}  // namespace
}  // namespace pellucor::archive::routes
