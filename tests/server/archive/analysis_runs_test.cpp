// Analysis runs on a real archive file: the run checks and their limits, saving under the run's
// revision, runs carried by documents, the listings, and deleting runs, which clears the shown
// run out of the browser's saved game.
#include "archive/analysis_runs.hpp"

#include <gtest/gtest.h>

#include "archive/game_update.hpp"
#include "archive/search.hpp"
#include "archive/time_ids.hpp"
#include "library/card_store.hpp"
#include "runs_test_support.hpp"

namespace pellucor::archive {
namespace {

using test::make_run;
using test::run_metadata;
using test::run_payload;
using test::TestArchive;

// Imports one sample game and returns its id. It uses EXPECT rather than ASSERT because gtest's
// ASSERT macros only work in void functions. When the import yields no id, it returns an empty
// string, so the calling test fails on its later lookups instead of reading past the end of the
// vector.
std::string single_game(TestArchive& archive, int round = 1) {
  auto ids = archive.import_pgn(test::sample_pgn(round));
  EXPECT_EQ(ids.size(), 1u);
  return ids.empty() ? std::string() : ids[0];
}

// A JSON string value whose compact text is exactly `bytes` long.
nlohmann::json string_of_text_size(std::size_t bytes) { return std::string(bytes - 2, 'x'); }

// Expected revision 0 asks for a new run, which is stored at revision 1. Passing the current
// revision then replaces metadata and payload and raises the revision by one. The creation time
// stays that of the first save, and the game row's own revision is untouched.
TEST(AnalysisRuns, SaveCreatesAtRevisionOneAndRaisesByOneUnderTheRightRevision) {
  TestArchive archive;
  const std::string game = single_game(archive);
  const std::int64_t before = unix_time_ms();
  // The creation time is taken inside the call, so it must fall between `before` and a clock read
  // made just after the call returns.
  auto first = save_analysis_run(archive.db(), game, "run-1", 0, run_metadata(), run_payload());
  ASSERT_TRUE(first) << test::error_text(first.error());
  EXPECT_EQ(first->revision, 1u);
  EXPECT_GE(first->created_at, before);
  EXPECT_LE(first->created_at, unix_time_ms());

  // The 1 here is the revision the first save returned; any other value would be refused as a
  // conflict.
  auto second =
      save_analysis_run(archive.db(), game, "run-1", 1, run_metadata("Ethereal"), run_payload(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->metadata, run_metadata("Ethereal"));
  EXPECT_EQ(second->payload, run_payload(5));
  // The metadata is stored as compact JSON text, and the second save has replaced the first save's
  // metadata.
  EXPECT_EQ(archive.text("SELECT metadata FROM analysis_runs"), R"({"engine_name":"Ethereal"})");
  // The game itself does not change.
  EXPECT_EQ(archive.integer("SELECT revision FROM games"), 1);
}

// Each refused save must leave the row written here (run "r" at revision 1) exactly as it was.
TEST(AnalysisRuns, SaveRefusalsLeaveTheStoredRunAsItWas) {
  TestArchive archive;
  const std::string game = single_game(archive);
  ASSERT_TRUE(save_analysis_run(archive.db(), game, "r", 0, run_metadata(), run_payload()));
  struct Case {
    const char* what;
    std::string game;
    std::string run;
    std::uint64_t expected;
    errors::Code code;
    std::string message;
  };
  // These cases fix the check order. An id of the wrong form is refused before the game is looked
  // up, so "a.b" on an unknown game gives invalid_request and not not_found. A nonzero revision
  // for a run that does not exist is a conflict, not a missing run.
  const std::vector<Case> cases = {
      {"new run asked for an existing id", game, "r", 0, errors::Code::conflict,
       "Analysis run changed; reload before saving"},
      {"stale revision", game, "r", 2, errors::Code::conflict,
       "Analysis run changed; reload before saving"},
      {"revision for a run that does not exist", game, "other", 3, errors::Code::conflict,
       "Analysis run changed; reload before saving"},
      {"unknown game", "nope", "r", 0, errors::Code::not_found, "Archive resource not found"},
      {"bad id is refused before the game is looked up", "nope", "a.b", 0,
       errors::Code::invalid_request, "Invalid analysis run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved =
        save_analysis_run(archive.db(), c.game, c.run, c.expected, run_metadata(), run_payload(9));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (ArchiveError{c.code, c.message}));
  }
  // The stored payload is still the first save's, not run_payload(9), which every refused case
  // tried to write.
  EXPECT_EQ(archive.text("SELECT id||' '||revision||' '||payload FROM analysis_runs"),
            R"(r 1 {"game_analysis":[1,1]})");
}

// 9223372036854775807 is the largest signed 64-bit value, the most an SQLite integer holds. A save
// would have to raise it by one, so it is refused instead of wrapping.
TEST(AnalysisRuns, SaveAtTheHighestRevisionIsRefused) {
  TestArchive archive;
  const std::string game = single_game(archive);
  ASSERT_TRUE(save_analysis_run(archive.db(), game, "r", 0, run_metadata(), run_payload()));
  // The revision is set directly in SQL because reaching it by saves is not practical.
  archive.exec("UPDATE analysis_runs SET revision=9223372036854775807");
  auto saved = save_analysis_run(archive.db(), game, "r", 9223372036854775807ULL, run_metadata(),
                                 run_payload());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Invalid analysis revision");
}

// Both size limits are checked exactly at the limit and one byte over: 65,536 bytes for metadata
// and 8 MiB (8,388,608 bytes) for the payload, measured as compact JSON text.
TEST(AnalysisRuns, ChecksHoldAtTheirLimits) {
  nlohmann::json big_metadata = run_metadata();
  // {"engine_name":"Stockfish 15.1","x":"..."} at exactly 65,536 bytes.
  const std::size_t metadata_frame = json::write_json(run_metadata()).size() + 5;  // ,"x":
  big_metadata["x"] = string_of_text_size(65536 - metadata_frame);
  ASSERT_EQ(json::write_json(big_metadata).size(), 65536u);
  nlohmann::json too_big_metadata = big_metadata;
  too_big_metadata["x"] = string_of_text_size(65537 - metadata_frame);

  // The frame comes from run_payload(0), the payload the added "z" key extends, with the same 5
  // bytes of key framing.
  nlohmann::json big_payload = run_payload(0);
  const std::size_t payload_frame = json::write_json(big_payload).size() + 5;
  big_payload["z"] = string_of_text_size(8388608 - payload_frame);
  ASSERT_EQ(json::write_json(big_payload).size(), 8388608u);
  nlohmann::json too_big_payload = big_payload;
  too_big_payload["z"] = string_of_text_size(8388609 - payload_frame);

  const std::string invalid_run = "Invalid analysis run";
  const std::string invalid_details = "Invalid analysis results or engine details";
  struct Case {
    const char* what;
    std::string id;
    nlohmann::json metadata;
    nlohmann::json payload;
    std::string message;  // empty: accepted
  };
  // Ids of 1 to 128 ASCII letters, digits, '-' or '_' are accepted. An id of the wrong form,
  // metadata that is not an object, and oversize texts give "Invalid analysis run". A results
  // count above 10,001, a missing or non-string engine name, and payload shapes give the other
  // message.
  const std::vector<Case> cases = {
      {"id of 128 letters", std::string(128, 'a'), run_metadata(), run_payload(), ""},
      {"id of letters, digits, - and _", "Az09-_", run_metadata(), run_payload(), ""},
      {"id of 129 letters", std::string(129, 'a'), run_metadata(), run_payload(), invalid_run},
      {"empty id", "", run_metadata(), run_payload(), invalid_run},
      {"id with a dot", "a.b", run_metadata(), run_payload(), invalid_run},
      {"id with a space", "a b", run_metadata(), run_payload(), invalid_run},
      {"id with a non-ASCII letter", "\xc3\xa9", run_metadata(), run_payload(), invalid_run},
      {"metadata not an object", "r", nlohmann::json::array(), run_payload(), invalid_run},
      {"metadata of 65,536 bytes", "r", big_metadata, run_payload(), ""},
      {"metadata of 65,537 bytes", "r", too_big_metadata, run_payload(), invalid_run},
      {"payload of 8 MiB", "r", run_metadata(), big_payload, ""},
      {"payload of 8 MiB and a byte", "r", run_metadata(), too_big_payload, invalid_run},
      {"10,001 results", "r", run_metadata(), run_payload(10001), ""},
      {"10,002 results", "r", run_metadata(), run_payload(10002), invalid_details},
      {"engine name a number", "r", nlohmann::json{{"engine_name", 5}}, run_payload(),
       invalid_details},
      {"no engine name", "r", nlohmann::json::object(), run_payload(), invalid_details},
      {"payload an array", "r", run_metadata(), nlohmann::json::array(), invalid_details},
      {"results not an array", "r", run_metadata(), nlohmann::json{{"game_analysis", 1}},
       invalid_details},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // validate_analysis_run takes no database, so these limits are checked without any archive.
    auto checked = validate_analysis_run(c.id, c.metadata, c.payload);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << test::error_text(checked.error());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), (ArchiveError{errors::Code::invalid_request, c.message}));
    }
  }
}

// `bare` is a second game that never gets a run; it shows that an existing game without runs lists
// as empty rather than not found.
TEST(AnalysisRuns, ListingsAndReads) {
  TestArchive archive;
  const std::string game = single_game(archive, 1);
  const std::string bare = single_game(archive, 2);
  // Two runs of the same millisecond list by ascending id; newer ones come first.
  ASSERT_TRUE(store_document_runs(
      archive.db(), game, {make_run("b", 1, 500), make_run("a", 2, 500), make_run("c", 7, 900)}));
  auto summaries = list_analysis_run_summaries(archive.db(), game);
  ASSERT_TRUE(summaries);
  // Summaries carry id, revision, creation time and metadata but no payload. Keys come out sorted.
  EXPECT_EQ(json::write_json(*summaries),
            R"({"runs":[{"created_at":900,"id":"c","metadata":{"engine_name":"Stockfish 15.1"},)"
            R"("revision":7},{"created_at":500,"id":"a","metadata":{"engine_name":)"
            R"("Stockfish 15.1"},"revision":2},{"created_at":500,"id":"b","metadata":)"
            R"({"engine_name":"Stockfish 15.1"},"revision":1}]})");
  // The full listing uses the same order as the summaries but returns whole runs, payload
  // included.
  auto runs = list_analysis_runs(archive.db(), game);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0], make_run("c", 7, 900));
  EXPECT_EQ((*runs)[2], make_run("b", 1, 500));

  // An existing game with no runs gives an empty list. An unknown game is not_found for summaries,
  // yet list_analysis_runs returns an empty list for it.
  EXPECT_EQ(json::write_json(*list_analysis_run_summaries(archive.db(), bare)), R"({"runs":[]})");
  auto unknown = list_analysis_run_summaries(archive.db(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (ArchiveError{errors::Code::not_found, "Archive game was not found"}));
  EXPECT_TRUE(list_analysis_runs(archive.db(), "nope")->empty());

  EXPECT_EQ(*get_analysis_run(archive.db(), game, "a"), make_run("a", 2, 500));
  // A missing run and an unknown game give the same not_found error from get_analysis_run.
  for (auto [g, r] : {std::pair{game, "zz"}, std::pair{std::string("nope"), "a"}}) {
    auto missing = get_analysis_run(archive.db(), g, r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (ArchiveError{errors::Code::not_found, "Analysis run was not found"}));
  }
}

// A document run whose id is already stored is compared by its metadata and payload texts only.
TEST(AnalysisRuns, DocumentRunsAreSkippedWhenIdenticalAndRefusedWhenDifferent) {
  TestArchive archive;
  const std::string game = single_game(archive);
  ASSERT_TRUE(store_document_runs(archive.db(), game, {make_run("r", 3, 100)}));
  // Equal values written in another member order are the same texts: skipped whatever revision
  // and time the document carries.
  archive::Run reordered = make_run("r", 9, 999);
  reordered.metadata = nlohmann::json::parse(R"({"engine_name":"Stockfish 15.1"})");
  ASSERT_TRUE(store_document_runs(archive.db(), game, {reordered}));
  EXPECT_EQ(archive.text("SELECT revision||' '||created_at FROM analysis_runs"), "3 100");

  // Same id, revision and time but a different payload is refused as a conflict, not overwritten.
  auto different = store_document_runs(archive.db(), game, {make_run("r", 3, 100, run_payload(3))});
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error(), (ArchiveError{errors::Code::conflict,
                                             "An analysis run ID already has different results"}));
  // Revision 0 and 2^63, one above the largest signed 64-bit value, fall outside the accepted
  // range.
  for (std::uint64_t revision : {std::uint64_t{0}, std::uint64_t{9223372036854775808ULL}}) {
    auto bad = store_document_runs(archive.db(), game, {make_run("new", revision, 1)});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              (ArchiveError{errors::Code::invalid_request, "Invalid analysis revision"}));
  }
  // A bad run anywhere in the list stores none of them.
  auto partial = store_document_runs(
      archive.db(), game,
      {make_run("ok", 1, 1), archive::Run{"x.y", 1, 1, run_metadata(), run_payload()}});
  // The invalid id "x.y" refuses the whole list, so "ok" is not stored either and only "r"
  // remains.
  ASSERT_FALSE(partial);
  EXPECT_EQ(archive.integer("SELECT count(*) FROM analysis_runs"), 1);
}

// Reimporting the same document gives back the same game id. The test expects 3 runs after the
// second import: r3, which is new, is stored, while r2 keeps its first revision 4 and time 20.
TEST(AnalysisRuns, ReimportingADocumentWithItsRunsIsADuplicateThatSkipsThem) {
  TestArchive archive;
  Document document = test::pgn_document(test::sample_pgn(1));
  document.analysis_runs = {make_run("r1", 1, 10), make_run("r2", 4, 20)};
  auto first = archive.import_documents({document});
  ASSERT_EQ(first.size(), 1u);
  const std::string before = archive.text(
      "SELECT group_concat(id||revision||created_at||metadata||payload,'|') FROM analysis_runs");
  document.analysis_runs = {make_run("r2", 5, 77), make_run("r3", 1, 30)};
  auto second = archive.import_documents({document});
  EXPECT_EQ(second, first);
  EXPECT_EQ(archive.integer("SELECT count(*) FROM analysis_runs"), 3);
  EXPECT_EQ(archive.text("SELECT revision||' '||created_at FROM analysis_runs WHERE id='r2'"),
            "4 20");
  // The first import did store runs, so the concatenated text is not empty.
  EXPECT_NE(before, "");
}

// Every case must fail and leave both stored runs (a at 1, b at 2) in place.
TEST(AnalysisRuns, DeleteChecksTheListBeforeAnythingAndDeletesAllOrNothing) {
  TestArchive archive;
  const std::string game = single_game(archive);
  ASSERT_TRUE(store_document_runs(archive.db(), game, {make_run("a", 1, 1), make_run("b", 2, 2)}));
  std::vector<RunRevision> thousand_and_one;
  // 1001 entries is one past the largest accepted list.
  for (int i = 0; i < 1001; ++i) thousand_and_one.emplace_back(test::numbered("r", i), 1);
  struct Case {
    const char* what;
    std::string game;
    std::vector<RunRevision> runs;
    errors::Code code;
    std::string message;
  };
  // Checks run in this order. First the list size, 1 to 1000. Then duplicate ids, before the game
  // is looked up, so "nope" with a repeated id reports the duplicate. Then the game. Then each
  // entry in list order, where the first bad entry decides between not_found and conflict.
  const std::vector<Case> cases = {
      {"empty list",
       game,
       {},
       errors::Code::invalid_request,
       "Select between 1 and 1000 analysis runs"},
      {"1001 entries", game, thousand_and_one, errors::Code::invalid_request,
       "Select between 1 and 1000 analysis runs"},
      {"an id twice, unknown game",
       "nope",
       {{"a", 1}, {"a", 1}},
       errors::Code::invalid_request,
       "Duplicate analysis run IDs"},
      {"unknown game", "nope", {{"a", 1}}, errors::Code::not_found, "Archive resource not found"},
      {"missing run before a stale one",
       game,
       {{"zz", 1}, {"a", 9}},
       errors::Code::not_found,
       "Analysis run was not found"},
      {"stale run before a missing one",
       game,
       {{"a", 9}, {"zz", 1}},
       errors::Code::conflict,
       "Analysis run changed; refresh before deleting"},
      {"the last entry stale",
       game,
       {{"a", 1}, {"b", 1}},
       errors::Code::conflict,
       "Analysis run changed; refresh before deleting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto deleted = delete_analysis_runs(archive.db(), c.game, c.runs);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), (ArchiveError{c.code, c.message}));
    // Even when only the last entry is stale, the valid "a" before it is not deleted.
    EXPECT_EQ(archive.integer("SELECT count(*) FROM analysis_runs"), 2);
  }
  auto deleted = delete_analysis_runs(archive.db(), game, {{"b", 2}});
  ASSERT_TRUE(deleted);
  // The result reports how many runs were deleted.
  EXPECT_EQ(deleted->at("deleted"), 1);
  EXPECT_EQ(archive.text("SELECT group_concat(id) FROM analysis_runs"), "a");
}

// Exactly 1000 runs, at revisions cycling through 1, 2 and 3, are all deleted in one call.
TEST(AnalysisRuns, DeleteOfAThousandRuns) {
  TestArchive archive;
  const std::string game = single_game(archive);
  std::vector<archive::Run> runs;
  std::vector<RunRevision> listed;
  for (int i = 0; i < 1000; ++i) {
    runs.push_back(make_run(test::numbered("run-", i), 1 + i % 3, i));
    listed.emplace_back(runs.back().id, runs.back().revision);
  }
  ASSERT_TRUE(store_document_runs(archive.db(), game, runs));
  auto deleted = delete_analysis_runs(archive.db(), game, listed);
  ASSERT_TRUE(deleted) << test::error_text(deleted.error());
  EXPECT_EQ(deleted->at("deleted"), 1000);
  EXPECT_EQ(archive.integer("SELECT count(*) FROM analysis_runs"), 0);
  // No saved game shows a run: the game is as it was.
  EXPECT_EQ(deleted->at("game").at("revision"), 1);
}

// Builds a browser saved game that shows `analysis_run`, with `entries` copies of {"cp":20} as its
// results and filled verification fields and flags. Board, history and theme are there to show
// that clearing leaves them alone.
nlohmann::json shown_saved_game(const nlohmann::json& analysis_run, std::size_t entries) {
  return nlohmann::json{{"board", "start"},
                        {"history", nlohmann::json::array({"e4", "e5"})},
                        {"analysis_run", analysis_run},
                        {"game_analysis", nlohmann::json(std::vector<nlohmann::json>(
                                              entries, nlohmann::json{{"cp", 20}}))},
                        {"verification_targets", nlohmann::json::array({1, 2})},
                        {"verification_results", nlohmann::json::array({true})},
                        {"verification_nodes", 1234},
                        {"verification_time_ms", 56},
                        {"game_analysis_running", true},
                        {"game_analysis_paused", true},
                        {"theme", "dark"}};
}

// The saved game lives as JSON text at document.record.json of a game value; this parses it back
// for comparison.
nlohmann::json saved_game_of(const nlohmann::json& game_value) {
  return nlohmann::json::parse(
      game_value.at("document").at("record").at("json").get<std::string>());
}

TEST(AnalysisRuns, DeletingTheShownRunClearsItFromTheSavedGame) {
  TestArchive archive;
  auto ids = archive.import_documents(
      {test::saved_game_document(test::sample_pgn(1), shown_saved_game({{"id", "shown"}}, 40))});
  ASSERT_EQ(ids.size(), 1u);
  const std::string game = ids[0];
  ASSERT_TRUE(
      store_document_runs(archive.db(), game, {make_run("shown", 1, 1), make_run("other", 1, 2)}));
  // Taken before any delete, so the shown-run delete can be seen to change the fingerprint but not
  // the update time.
  const std::string fingerprint = archive.text("SELECT fingerprint FROM games");
  const std::string updated_at = archive.text("SELECT updated_at FROM games");

  // A run the saved game does not show leaves the game as it was.
  auto other = delete_analysis_runs(archive.db(), game, {{"other", 1}});
  // Deleting a run the saved game does not show leaves the game at revision 1 and marks no library
  // card for rebuild.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->at("game").at("revision"), 1);
  EXPECT_EQ(saved_game_of(other->at("game")), shown_saved_game({{"id", "shown"}}, 40));
  EXPECT_EQ(archive.integer("SELECT count(*) FROM library_dirty"), 0);

  auto shown = delete_analysis_runs(archive.db(), game, {{"shown", 1}});
  ASSERT_TRUE(shown) << test::error_text(shown.error());
  // The returned game equals a fresh read of the stored game, so it already carries the new
  // revision 2.
  EXPECT_EQ(json::write_json(shown->at("game")),
            json::write_json(game_value(*require_game(archive.db(), game))));
  EXPECT_EQ(shown->at("game").at("revision"), 2);
  // Clearing keeps the results length (40) but nulls each entry. It empties the verification
  // lists, zeroes their counters and turns both flags off.
  nlohmann::json expected = shown_saved_game(nullptr, 0);
  expected["game_analysis"] = nlohmann::json(std::vector<nlohmann::json>(40, nullptr));
  expected["verification_targets"] = nlohmann::json::array();
  expected["verification_results"] = nlohmann::json::array();
  expected["verification_nodes"] = 0;
  expected["verification_time_ms"] = 0;
  expected["game_analysis_running"] = false;
  expected["game_analysis_paused"] = false;
  EXPECT_EQ(saved_game_of(shown->at("game")), expected);
  // The saved game text is compact with sorted keys.
  EXPECT_EQ(shown->at("game").at("document").at("record").at("json"), json::write_json(expected));
  EXPECT_NE(archive.text("SELECT fingerprint FROM games"), fingerprint);
  EXPECT_EQ(archive.text("SELECT updated_at FROM games"), updated_at);
  // The card is left for the next rebuild, which makes it current again.
  EXPECT_EQ(archive.text("SELECT group_concat(id) FROM library_dirty"), game);
  ASSERT_TRUE(library::refresh_dirty_library_cards(archive.db()));
  EXPECT_EQ(archive.integer("SELECT revision FROM library_cards"), 2);
}

// A saved game without an "analysis_run" key treats the run named "legacy-" plus the game id as
// the shown one. Deleting that run clears the game and adds the key with null.
TEST(AnalysisRuns, ASavedGameWithoutAShownRunIsClearedByTheLegacyRun) {
  TestArchive archive;
  nlohmann::json saved = shown_saved_game(nullptr, 3);
  saved.erase("analysis_run");
  auto ids = archive.import_documents({test::saved_game_document(test::sample_pgn(1), saved)});
  ASSERT_EQ(ids.size(), 1u);
  const std::string legacy = "legacy-" + ids[0];
  ASSERT_TRUE(store_document_runs(archive.db(), ids[0], {make_run(legacy, 1, 1)}));
  auto deleted = delete_analysis_runs(archive.db(), ids[0], {{legacy, 1}});
  ASSERT_TRUE(deleted) << test::error_text(deleted.error());
  nlohmann::json cleared = saved_game_of(deleted->at("game"));
  EXPECT_EQ(cleared.at("analysis_run"), nullptr);
  EXPECT_EQ(cleared.at("game_analysis"), nlohmann::json::parse("[null,null,null]"));
  EXPECT_EQ(deleted->at("game").at("revision"), 2);
}

// The second document holds the same PGN with the already-cleared saved game under another browser
// name. Clearing the first game would make it the same as the second, so the delete fails as a
// whole: the run stays and no game's revision rises.
TEST(AnalysisRuns, AClearedGameIdenticalToAnotherFailsAndDeletesNothing) {
  TestArchive archive;
  nlohmann::json shown = shown_saved_game({{"id", "r"}}, 2);
  nlohmann::json cleared = shown;
  cleared["analysis_run"] = nullptr;
  cleared["game_analysis"] = nlohmann::json::parse("[null,null]");
  cleared["verification_targets"] = nlohmann::json::array();
  cleared["verification_results"] = nlohmann::json::array();
  cleared["verification_nodes"] = 0;
  cleared["verification_time_ms"] = 0;
  cleared["game_analysis_running"] = false;
  cleared["game_analysis_paused"] = false;
  auto ids = archive.import_documents(
      {test::saved_game_document(test::sample_pgn(1), shown),
       test::saved_game_document(test::sample_pgn(1), cleared, "browser-2")});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_NE(ids[0], ids[1]);
  ASSERT_TRUE(store_document_runs(archive.db(), ids[0], {make_run("r", 1, 1)}));
  auto deleted = delete_analysis_runs(archive.db(), ids[0], {{"r", 1}});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), archive_failed());
  EXPECT_EQ(archive.integer("SELECT count(*) FROM analysis_runs"), 1);
  EXPECT_EQ(archive.integer("SELECT max(revision) FROM games"), 1);
}

}  // namespace
}  // namespace pellucor::archive
