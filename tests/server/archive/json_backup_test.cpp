// The whole-archive JSON backup on real archive files: export -> restore into an empty archive ->
// export gives the same bytes, the cards after a restore are those the rebuild makes, the
// refusals and limits of a restore, the body reader, and the deepest values the archive accepts.
#include "archive/json_backup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "archive/analysis_runs.hpp"
#include "archive/collections.hpp"
#include "archive/game_update.hpp"
#include "archive_service/read_models.hpp"
#include "library/card_store.hpp"
#include "runs_test_support.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::archive {
namespace {

using test::make_run;
using test::TestArchive;

// PELLUCOR_TEST_DATA is supplied by the build; the PGN inputs live below it.
const std::filesystem::path kPgnData = std::filesystem::path(PELLUCOR_TEST_DATA) / "pgn";

// On failure, records a test failure and returns an empty string, so callers comparing texts fail
// rather than dereference an error.
std::string export_text(TestArchive& archive) {
  auto backup = export_backup(archive.db());
  EXPECT_TRUE(backup) << test::error_text(backup.error());
  return backup ? backup_text(*backup) : std::string();
}

// A body that fails to deserialize is recorded as a test failure and mapped to archive_failed, so
// callers always receive an ArchiveError.
std::expected<nlohmann::json, ArchiveError> restore_text(TestArchive& archive,
                                                         std::string_view text) {
  auto backup = deserialize_backup(text);
  EXPECT_TRUE(backup) << backup.error();
  if (!backup) return std::unexpected(archive_failed());
  return restore_backup(archive.db(), *backup, archive_service::archive_read_models());
}

// Every card column, in id order.
std::string cards_of(TestArchive& archive) {
  // Joins every card column with '|', one line per card in id order, so two card sets compare as
  // one string.
  return archive.text(
      "SELECT group_concat(line, char(10)) FROM (SELECT id||'|'||revision||'|'||updated||'|'||"
      "moves||'|'||category||'|'||favorite||'|'||white||'|'||black||'|'||profile||'|'||analysis||"
      "'|'||search||'|'||summary AS line FROM library_cards ORDER BY id)");
}

std::string edit(TestArchive& archive, std::optional<std::string> id, std::uint64_t revision,
                 std::string action, std::string name, std::vector<std::string> games) {
  std::optional<std::string_view> view;
  // The view points into *id, which lives for the whole call to edit_collection.
  if (id) view = *id;
  auto answer = edit_collection(archive.db(), view, revision, action, name, games,
                                archive_service::archive_read_models());
  EXPECT_TRUE(answer) << test::error_text(answer.error());
  // Returns the collection id from the answer, or an empty string after a recorded failure.
  return answer ? answer->at("id").get<std::string>() : std::string();
}

// A saved game with values of every JSON kind the record may carry.
nlohmann::json varied_saved_game() {
  // The record covers escapes and non-ASCII text, the smallest signed and largest unsigned 64-bit
  // integers, and large and long-fraction doubles, so the backup must carry every one of them
  // through a round trip unchanged.
  return nlohmann::json::parse(
      R"({"board":"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1","history":["e4"],)"
      R"("analysis_run":{"id":"deep-1"},"game_analysis":[{"cp":0.25},{"mate":-3}],)"
      R"("note":"\u00e9\u00e8 \u2654 \"q\" \\ /","n":-9223372036854775808,)"
      R"("u":18446744073709551615,"f":1e300,"g":33.333333333333336,"z":0.0})");
}

// Fills an archive with real games, records, runs, revisions, collections and memberships.
void fill(TestArchive& archive) {
  // The two PGN files are joined with a newline between them so they read as one sequence of
  // games.
  auto games = archive.import_pgn(
      pellucor::test::read_file(kPgnData / "npm/mliebelt-sampleGames.pgn") + "\n" +
      pellucor::test::read_file(kPgnData / "npm/cm-pgn-test_pgn_list.pgn"));
  ASSERT_GE(games.size(), 10u);
  // A Chess960 game set up from a FEN adds a non-standard start position and castling rights to
  // the backup.
  auto chess960 = archive.import_pgn(
      "[Event \"960\"]\n[Variant \"Chess960\"]\n[SetUp \"1\"]\n[FEN "
      "\"nrkbbqrn/pppppppp/8/8/8/8/PPPPPPPP/NRKBBQRN w GBgb - 0 1\"]\n\n1. e4 e5 2. d4 d5 3. Bd2 "
      "{castling keeps its rook square} Bd7 *\n");
  ASSERT_FALSE(chess960.empty());

  Document with_record = test::saved_game_document(test::sample_pgn(7), varied_saved_game());
  (*with_record.record)["category"] = "mine";
  (*with_record.record)["favorite"] = true;
  (*with_record.record)["updatedAt"] = 1700000000000;
  with_record.metadata["TrainingProfileId"] = "profile-9";
  // Two runs travel with the document: deep-1, which its record names, and b-2 with its own
  // payload.
  with_record.analysis_runs = {make_run("deep-1", 3, 1700000000001),
                               make_run("b-2", 1, 1700000000001, test::run_payload(4))};
  auto recorded = archive.import_documents({with_record});
  ASSERT_EQ(recorded.size(), 1u);
  // A run saved straight onto an already imported game, passing revision 0, adds one stored
  // outside any document.
  ASSERT_TRUE(save_analysis_run(archive.db(), games[0], "fresh", 0, test::run_metadata("Toga II"),
                                nlohmann::json::parse(R"({"game_analysis":[null,{"cp":1.5}]})")));

  // A second revision, whose card time and updated_at differ.
  Document edited = test::pgn_document(test::sample_pgn(8, "1. d4 d5 2. c4 e6 3. Nc3 Nf6"));
  edited.metadata["Annotator"] = "Kim";
  // Updating games[1] from revision 1 with a new document gives it a second revision.
  ASSERT_TRUE(
      update_game(archive.db(), games[1], 1, edited, archive_service::archive_read_models()));

  // Collections are created at revision 0 and then edited at revision 1.
  const std::string openings = edit(archive, std::nullopt, 0, "create", "Openings", {});
  edit(archive, openings, 1, "add", "", {games[0], games[2], recorded[0]});
  // A name with surrounding spaces and a tab exercises name handling; the collection stays empty
  // and is then renamed.
  const std::string empty = edit(archive, std::nullopt, 0, "create", " Empty\ttab ", {});
  edit(archive, empty, 1, "rename", "Also empty", {});
  edit(archive, std::nullopt, 0, "create", "Openings", {});  // same name, ordered by id
}

TEST(JsonBackup, AnEmptyArchiveExportsTheFixedTextAndRestoresNothing) {
  TestArchive source;
  const std::string text = export_text(source);
  // Even an empty archive exports all five members in sorted key order, with schema version 4.
  EXPECT_EQ(text, R"({"collections":[],"format":"pellucor-ostrabine-archive","games":[],)"
                  R"("memberships":[],"schema_version":4})");
  TestArchive target("target");
  auto restored = restore_text(target, text);
  ASSERT_TRUE(restored);
  EXPECT_EQ(json::write_json(*restored), R"({"restored":0})");
}

TEST(JsonBackup, ExportRestoreExportIsByteIdenticalAndCardsEqualTheRebuild) {
  TestArchive source;
  ASSERT_NO_FATAL_FAILURE(fill(source));
  const std::string first = export_text(source);
  ASSERT_FALSE(first.empty());
  // Written game by game, the text is still the writer's text of the whole value.
  EXPECT_EQ(json::write_json(nlohmann::json::parse(first)), first);

  TestArchive target("target");
  auto restored = restore_text(target, first);
  ASSERT_TRUE(restored) << test::error_text(restored.error());
  EXPECT_EQ(restored->at("restored"), source.integer("SELECT count(*) FROM games"));
  // A second export from the restored archive must match the first byte for byte.
  EXPECT_EQ(export_text(target), first);

  // Ids, revisions, times, fingerprints, stored documents and payloads are the source's.
  for (const char* query :
       {"SELECT group_concat(id||revision||created_at||updated_at||fingerprint||document,'|') "
        "FROM (SELECT * FROM games ORDER BY id)",
        "SELECT group_concat(game_id||hex(moves)||coalesce(hex(record),'-'),'|') FROM (SELECT * "
        "FROM game_payloads ORDER BY game_id)",
        "SELECT group_concat(game_id||id||revision||created_at||metadata||payload,'|') FROM "
        "(SELECT * FROM analysis_runs ORDER BY game_id,id)",
        "SELECT group_concat(id||name||revision,'|') FROM (SELECT * FROM collections ORDER BY id)",
        "SELECT group_concat(collection_id||game_id,'|') FROM (SELECT * FROM memberships ORDER BY "
        "1,2)"}) {
    EXPECT_EQ(target.text(query), source.text(query)) << query;
  }

  // Every restored game has its current card; the rebuild makes exactly the same cards.
  EXPECT_EQ(target.integer("SELECT count(*) FROM library_dirty"), 0);
  EXPECT_EQ(target.integer("SELECT count(*) FROM library_cards"),
            target.integer("SELECT count(*) FROM games"));
  const std::string cards = cards_of(target);
  // Marking every game dirty and rebuilding must reproduce exactly the cards the restore wrote.
  target.exec("INSERT INTO library_dirty SELECT id FROM games");
  ASSERT_TRUE(library::refresh_dirty_library_cards(target.db()));
  EXPECT_EQ(cards_of(target), cards);
}

TEST(JsonBackup, SchemaVersionsTwoAndThreeAreRead) {
  TestArchive source;
  ASSERT_EQ(source.import_pgn(test::sample_pgn(1)).size(), 1u);
  auto backup = export_backup(source.db());
  ASSERT_TRUE(backup);
  for (std::uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    TestArchive target("target");
    Backup old = *backup;
    // Only the version number changes; the rest of the backup is the version 4 export.
    old.schema_version = version;
    auto restored = restore_backup(target.db(), old, archive_service::archive_read_models());
    ASSERT_TRUE(restored) << test::error_text(restored.error());
    EXPECT_EQ(restored->at("restored"), 1);
  }
}

// The source archive goes away when this returns, but the Backup is kept as a value. On failure
// the result is an empty Backup with the failure recorded.
Backup one_game_backup() {
  TestArchive source;
  auto ids = source.import_pgn(test::sample_pgn(1));
  EXPECT_EQ(ids.size(), 1u);
  auto backup = export_backup(source.db());
  EXPECT_TRUE(backup);
  return backup ? *backup : Backup{};
}

// A refusal by SQLite keeps SQLite's codes in the error (see `cause` below), where no client sees
// them.
TEST(JsonBackup, RestoreRefusalsLeaveTheArchiveEmpty) {
  const Backup good = one_game_backup();
  ASSERT_EQ(good.games.size(), 1u);
  struct Case {
    const char* what;
    std::function<void(Backup&)> change;
    errors::Code code;
    std::string message;
    SqliteCause cause = {};
  };
  // A foreign-key refusal carries SQLite's primary and extended codes.
  constexpr SqliteCause kForeignKey{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_FOREIGNKEY};
  const std::string limits = "Restore exceeds supported limits";
  const std::string identity = "Invalid backup game identity";
  const std::string collection = "Invalid backup collection";
  // Counts are tested on both sides of each limit. 10000 games or 100000 memberships pass the
  // count check and then fail on their default-constructed entries: an unsupported document
  // version, or memberships naming no stored game. The id, revision and name cases have matching
  // accepted limits in the next test.
  const std::vector<Case> cases = {
      {"format differs in one character",
       [](Backup& b) { b.format = "pellucor-ostrabine-archivE"; },
       errors::Code::unsupported_version, "Unsupported archive backup schema"},
      {"schema 1", [](Backup& b) { b.schema_version = 1; }, errors::Code::unsupported_version,
       "Unsupported archive backup schema"},
      {"schema 5", [](Backup& b) { b.schema_version = 5; }, errors::Code::unsupported_version,
       "Unsupported archive backup schema"},
      {"10001 games", [](Backup& b) { b.games.resize(10001); }, errors::Code::invalid_request,
       limits},
      {"1001 collections", [](Backup& b) { b.collections.resize(1001); },
       errors::Code::invalid_request, limits},
      {"100001 memberships", [](Backup& b) { b.memberships.resize(100001); },
       errors::Code::invalid_request, limits},
      {"10000 games pass the count", [](Backup& b) { b.games.resize(10000); },
       errors::Code::unsupported_version, "Unsupported game transfer version"},
      {"100000 memberships pass the count", [](Backup& b) { b.memberships.resize(100000); },
       errors::Code::archive_failed,
       "Archive operation failed; no partial transaction was committed", kForeignKey},
      {"invalid document", [](Backup& b) { b.games[0].document.version = 2; },
       errors::Code::unsupported_version, "Unsupported game transfer version"},
      {"game id of 129 bytes", [](Backup& b) { b.games[0].id = std::string(129, 'a'); },
       errors::Code::invalid_request, identity},
      {"empty game id", [](Backup& b) { b.games[0].id.clear(); }, errors::Code::invalid_request,
       identity},
      {"revision 0", [](Backup& b) { b.games[0].revision = 0; }, errors::Code::invalid_request,
       identity},
      {"revision beyond a signed 64-bit value",
       [](Backup& b) { b.games[0].revision = 9223372036854775808ULL; },
       errors::Code::invalid_request, identity},
      {"collection name of 201 bytes",
       [](Backup& b) {
         b.collections.push_back({"c", std::string(201, 'n'), 1});
       },
       errors::Code::invalid_request, collection},
      {"blank collection name",
       [](Backup& b) {
         // A name of ASCII spaces and an ideographic space still counts as blank.
         b.collections.push_back({"c", " \u3000 ", 1});
       },
       errors::Code::invalid_request, collection},
      {"collection id of 129 bytes",
       [](Backup& b) {
         b.collections.push_back({std::string(129, 'c'), "C", 1});
       },
       errors::Code::invalid_request, collection},
      {"collection revision 0",
       [](Backup& b) {
         b.collections.push_back({"c", "C", 0});
       },
       errors::Code::invalid_request, collection},
      {"the last membership names an unknown game",
       [](Backup& b) {
         // The first membership is valid and only the last names an unknown game, so the whole
         // restore must fail on the foreign key.
         b.collections.push_back({"c", "C", 1});
         b.memberships.push_back({"c", b.games[0].id});
         b.memberships.push_back({"c", "unknown"});
       },
       errors::Code::archive_failed,
       "Archive operation failed; no partial transaction was committed", kForeignKey},
      {"a repeated membership",
       [](Backup& b) {
         b.collections.push_back({"c", "C", 1});
         b.memberships.push_back({"c", b.games[0].id});
         b.memberships.push_back({"c", b.games[0].id});
       },
       errors::Code::archive_failed,
       "Archive operation failed; no partial transaction was committed",
       {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY}},
      {"two games of one content",
       [](Backup& b) {
         // The same content under a second id violates a unique constraint.
         b.games.push_back(b.games[0]);
         b.games[1].id = "other";
       },
       errors::Code::archive_failed,
       "Archive operation failed; no partial transaction was committed",
       {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE}},
      {"a run that is not valid",
       [](Backup& b) { b.games[0].document.analysis_runs.push_back(make_run("a b", 1, 1)); },
       errors::Code::invalid_request, "Invalid analysis run"},
  };
  // One target serves every case, so each refusal must leave it empty; otherwise later cases would
  // meet the non-empty-archive refusal instead.
  TestArchive target("target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Backup backup = good;
    c.change(backup);
    auto restored = restore_backup(target.db(), backup, archive_service::archive_read_models());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), (ArchiveError{c.code, c.message}));
    EXPECT_EQ(restored.error().cause.code, c.cause.code);
    EXPECT_EQ(restored.error().cause.extended_code, c.cause.extended_code);
    // The sum over five tables must stay 0, so no partial rows survive a refusal.
    EXPECT_EQ(target.integer("SELECT (SELECT count(*) FROM games)+(SELECT count(*) FROM "
                             "collections)+(SELECT count(*) FROM analysis_runs)+(SELECT count(*) "
                             "FROM library_cards)+(SELECT count(*) FROM game_payloads)"),
              0);
  }
}

TEST(JsonBackup, IdentitiesAndNamesAtTheirLimitsAreRestored) {
  Backup backup = one_game_backup();
  ASSERT_EQ(backup.games.size(), 1u);
  backup.games[0].id = std::string(128, 'g');
  // 2^63 - 1 is the largest revision accepted, one below the refused case above.
  backup.games[0].revision = 9223372036854775807ULL;
  for (int i = 0; i < 1000; ++i) {
    backup.collections.push_back({test::numbered("c", i), test::numbered("n", i), 1});
  }
  backup.collections.push_back({std::string(128, 'c'), std::string(200, 'n'), 5});
  // The 1000 numbered collections plus the one at the limits make 1001. Erasing the first brings
  // the count back to 1000, the most accepted, while keeping the limit-sized one.
  backup.collections.erase(backup.collections.begin());
  backup.memberships.push_back({std::string(128, 'c'), backup.games[0].id});
  TestArchive target;
  // A cached query row placed before the restore must be cleared by it.
  target.exec("INSERT INTO library_query_cache VALUES('k','v')");
  auto restored = restore_backup(target.db(), backup, archive_service::archive_read_models());
  ASSERT_TRUE(restored) << test::error_text(restored.error());
  EXPECT_EQ(target.integer("SELECT count(*) FROM collections"), 1000);
  EXPECT_EQ(target.text("SELECT revision FROM games"), "9223372036854775807");
  // The card carries the game's full 64-bit revision.
  EXPECT_EQ(target.integer("SELECT revision FROM library_cards"), 9223372036854775807LL);
  EXPECT_EQ(target.integer("SELECT count(*) FROM library_query_cache"), 0);
}

TEST(JsonBackup, ANonEmptyArchiveIsRefused) {
  const Backup backup = one_game_backup();
  TestArchive target;
  // A single collection with no games is enough to make the archive non-empty.
  edit(target, std::nullopt, 0, "create", "Only a collection", {});
  auto restored = restore_backup(target.db(), backup, archive_service::archive_read_models());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            (ArchiveError{errors::Code::conflict,
                          "Restore requires an empty archive; existing games were not changed"}));
  EXPECT_EQ(target.integer("SELECT count(*) FROM games"), 0);
}

TEST(JsonBackup, TheBodyReaderRefusesAnythingButTheFiveMembers) {
  const std::string empty =
      R"({"collections":[],"format":"pellucor-ostrabine-archive","games":[],"memberships":[],)";
  struct Case {
    std::string body;
    std::string error_part;  // empty: accepted
  };
  // Key order does not matter. An extra member, a missing member, a repeated top-level member, a
  // negative schema_version, a membership given as an array, a non-object body and trailing text
  // are each refused, with a message naming the cause.
  const std::vector<Case> cases = {
      {empty + R"("schema_version":4})", ""},
      {R"({"schema_version":4,"memberships":[],"games":[],"format":"pellucor-ostrabine-archive",)"
       R"("collections":[]})",
       ""},
      {empty + R"("schema_version":4,"extra":1})", "unknown field `extra`"},
      {R"({"collections":[],"format":"x","games":[],"memberships":[]})",
       "missing field `schema_version`"},
      {empty + R"("schema_version":4,"games":[]})", "occurs twice"},
      {empty + R"("schema_version":-1})", "schema_version"},
      {R"({"collections":[],"format":"f","games":[],"memberships":[["a"]],"schema_version":4})",
       "memberships[0]"},
      {R"([])", "object"},
      {empty + R"("schema_version":4} x)", "Invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto backup = deserialize_backup(c.body);
    if (c.error_part.empty()) {
      EXPECT_TRUE(backup) << backup.error();
    } else {
      ASSERT_FALSE(backup);
      EXPECT_NE(backup.error().find(c.error_part), std::string::npos) << backup.error();
    }
  }
  // Inside a document's record and metadata the last of two equal members wins, as there.
  const std::string game =
      R"({"created_at":1,"document":{"format":"pellucor-ostrabine-game","metadata":{"A":"1",)"
      R"("A":"2"},"pgn":"1. e4 e5 *","record":{"id":"x","id":"y","json":"{}"},"version":1},)"
      R"("id":"g","revision":1,"updated_at":1})";
  auto backup = deserialize_backup(R"({"collections":[],"format":"f","games":[)" + game +
                                   R"(],"memberships":[],"schema_version":4})");
  ASSERT_TRUE(backup) << backup.error();
  // Format "f" is accepted by the reader; the format is checked only at restore.
  EXPECT_EQ(backup->games[0].document.metadata.at("A"), "2");
  EXPECT_EQ(backup->games[0].document.record->at("id"), "y");
}

// An array nested `levels` deep ([] is one level).
nlohmann::json nested(int levels) {
  // nested(1) is [] and nested(3) is [[[]]]; any level count of 1 or less gives [].
  nlohmann::json value = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

TEST(JsonBackup, TheDeepestValuesTheArchiveAcceptsRestore) {
  // A record, and a run's metadata and payload, each nesting the reader's full 127 levels of
  // its own: accepted through an import, whose envelope lies above them.
  Document document = test::saved_game_document(
      test::sample_pgn(1), nlohmann::json{{"board", ""}, {"history", nlohmann::json::array()}});
  (*document.record)["deep"] = nested(json::kMaxDepth - 1);
  archive::Run run = make_run("deep", 1, 5);
  run.metadata["deep"] = nested(json::kMaxDepth - 1);
  run.payload["deep"] = nested(json::kMaxDepth - 1);
  document.analysis_runs = {run};

  TestArchive source;
  auto ids = source.import_documents({document});
  ASSERT_EQ(ids.size(), 1u);
  const std::string text = export_text(source);
  ASSERT_FALSE(text.empty());
  // The backup's envelope takes the values past the plain limit...
  EXPECT_FALSE(json::read_json(text));
  // ...and the backup reader allows exactly those levels.
  TestArchive target("target");
  auto restored = restore_text(target, text);
  ASSERT_TRUE(restored) << test::error_text(restored.error());
  EXPECT_EQ(export_text(target), text);

  // One level more, in any of the three values, is refused.
  auto value = nlohmann::json::parse(text);
  nlohmann::json& stored = value["games"][0]["document"];
  // The record's deep is an array and is replaced by nested(127); payload and metadata are objects
  // whose deep member gets nested(127). Either way, the changed value reaches 128 levels.
  for (nlohmann::json* deeper : {&stored["record"]["deep"], &stored["analysis_runs"][0]["payload"],
                                 &stored["analysis_runs"][0]["metadata"]}) {
    nlohmann::json saved = *deeper;
    if (deeper->is_array()) {
      *deeper = nested(json::kMaxDepth);
    } else {
      (*deeper)["deep"] = nested(json::kMaxDepth);
    }
    auto refused = deserialize_backup(json::write_json(value));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("deeper than 127"), std::string::npos) << refused.error();
    *deeper = saved;
  }
  // Elsewhere in the body the plain limit holds.
  value["games"][0]["document"]["pgn"] = nested(json::kMaxDepth - 3);
  auto plain = deserialize_backup(json::write_json(value));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("deeper than 127"), std::string::npos) << plain.error();
}

}  // namespace
}  // namespace pellucor::archive
