// The library's tables, indexes, triggers and migrations after opening a real archive file, the
// cards the archive's writes store, and the dirty-card rebuild, including a game that no longer
// reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/card_store.hpp"
#include "library/query.hpp"
#include "library/schema.hpp"
#include "server/archive/ops_test_support.hpp"
#include "support/events.hpp"

namespace pellucor::test {
namespace {

using archive::Connection;
using nlohmann::json;

// Lists every library object as "type name" in a fixed order. The query helper joins rows with
// newlines, so the whole schema can be compared as one string.
constexpr const char* kSchemaDump =
    "SELECT type||' '||name FROM sqlite_master WHERE name LIKE 'library%' ORDER BY type,name";
// Full card rows in id order, used to compare two card tables byte for byte.
constexpr const char* kCardDump = "SELECT * FROM library_cards ORDER BY id";

class LibraryTest : public ArchiveFixture {};

// A first open leaves the cache state at row 1, revision 4. A second open must leave every
// sqlite_master entry and that revision exactly as they were, so each open step only creates what
// is missing.
TEST_F(LibraryTest, OpenCreatesEverythingAndASecondOpenChangesNothing) {
  const std::string schema = query(kSchemaDump);
  const std::string expected =
      "index library_category\nindex library_filter_analysis\nindex library_filter_black\n"
      "index library_filter_date\nindex library_filter_eco_prefix\nindex "
      "library_filter_favorite\nindex library_filter_opening\nindex library_filter_profile\n"
      "index library_filter_source\nindex library_filter_white\nindex library_moves\nindex "
      "library_recent\ntable library_cache_state\ntable library_cards\ntable library_dirty\n"
      "table library_eco_lookup_v1\ntable library_filter_statistics_v1\ntable "
      "library_opening_labels_v2\ntable library_openings_v1\ntable library_query_cache\n"
      "trigger library_cache_delete\ntrigger library_cache_insert\ntrigger "
      "library_cache_update\ntrigger library_delete\ntrigger library_insert\ntrigger "
      "library_update";
  EXPECT_EQ(schema, expected);
  EXPECT_EQ(query("SELECT id||':'||revision FROM library_cache_state"), "1:4");
  const std::string full = query("SELECT type,name,sql FROM sqlite_master ORDER BY name");
  reopen();
  EXPECT_EQ(query("SELECT type,name,sql FROM sqlite_master ORDER BY name"), full);
  EXPECT_EQ(query("SELECT revision FROM library_cache_state"), "4");
}

// Updating a games row marks its id dirty, empties the query cache and raises the revision by one.
// Deleting the row drops both the dirty mark and the card and raises the revision again.
TEST_F(LibraryTest, TriggersMarkCardsAndEmptyTheCache) {
  const json answer = import_pgn(knight_game("Ann", "Bob", "?", "*"));
  const std::string id = answer["ids"][0];
  // A row is put in the cache first so that its emptying can be observed.
  query("INSERT INTO library_query_cache VALUES('k','v')");
  const int before = std::stoi(query("SELECT revision FROM library_cache_state"));
  query("UPDATE games SET updated_at=updated_at+1 WHERE id='" + id + "'");
  EXPECT_EQ(query("SELECT group_concat(id) FROM library_dirty"), id);
  EXPECT_EQ(query("SELECT count(*) FROM library_query_cache"), "0");
  EXPECT_EQ(query("SELECT revision FROM library_cache_state"), std::to_string(before + 1));
  query("DELETE FROM games WHERE id='" + id + "'");
  EXPECT_EQ(query("SELECT count(*) FROM library_dirty"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM library_cards"), "0");
  EXPECT_EQ(query("SELECT revision FROM library_cache_state"), std::to_string(before + 2));
}

// The cards stored by import must equal what the rebuild at open produces. No stored summary may
// keep an "opening" member.
TEST_F(LibraryTest, ImportedCardsEqualWhatTheRebuildMakes) {
  import_pgn(read_file(test_data("pgn/npm/chess.js-benchmark.pgn")));
  import_pgn(read_file(test_data("pgn/chessalyzer/chessdotcom-headers.pgn")));
  const std::string stored = query(kCardDump);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(query("SELECT count(*) FROM library_cards"), query("SELECT count(*) FROM games"));
  close();
  // Every card is spoiled and its revision made wrong while the library is closed, so the next
  // open must find every card stale.
  query("UPDATE library_cards SET summary='{}',search='',revision=revision+7");
  reopen();  // the stale-card check marks every card, the rebuild at open rebuilds it
  EXPECT_EQ(query(kCardDump), stored);
  EXPECT_EQ(query("SELECT count(*) FROM library_dirty"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM library_cards WHERE summary LIKE '%\"opening\"%'"), "0");
}

// ensure_library_schema must mark the card with the wrong revision and the missing card dirty,
// recreate the dropped index and refill the statistics for library_cards. The refresh then
// rebuilds both cards at revision 1.
TEST_F(LibraryTest, SchemaStepMarksStaleAndMissingCardsAndRestoresIndexes) {
  const json answer =
      import_pgn(knight_game("Ann", "Bob", "?", "*") + knight_game("Cid", "Dan", "?", "*"));
  const std::string first = answer["ids"][0];
  const std::string second = answer["ids"][1];
  query("UPDATE library_cards SET revision=9 WHERE id='" + first +
        "';DELETE FROM library_cards WHERE id='" + second +
        "';DROP INDEX library_filter_white;DELETE FROM sqlite_stat1 WHERE tbl='library_cards'");
  auto done = locked([](Connection& c) { return library::ensure_library_schema(c); });
  ASSERT_TRUE(done) << done.error().message;
  // The ids are generated, so the expected list is built from their sorted order.
  EXPECT_EQ(query("SELECT group_concat(id) FROM (SELECT id FROM library_dirty ORDER BY id)"),
            std::min(first, second) + "," + std::max(first, second));
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='library_filter_white'"), "1");
  EXPECT_NE(query("SELECT count(*) FROM sqlite_stat1 WHERE tbl='library_cards'"), "0");
  auto rebuilt = locked([](Connection& c) { return library::refresh_dirty_library_cards(c); });
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(query("SELECT group_concat(revision) FROM library_cards"), "1,1");
}

TEST_F(LibraryTest, OldOpeningMembersAreRemovedOnce) {
  import_pgn(knight_game("Ann", "Bob", "?", "*"));
  // Dropping the lookup table makes the next open run the step that strips "$.opening" from every
  // summary and recreates the table.
  query(
      "UPDATE library_cards SET summary=json_set(summary,'$.opening','Old name');DROP TABLE "
      "library_eco_lookup_v1");
  reopen();
  EXPECT_EQ(query("SELECT count(*) FROM library_cards WHERE json_type(summary,'$.opening') IS "
                  "NOT NULL"),
            "0");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='library_eco_lookup_v1'"), "1");
}

TEST_F(LibraryTest, StoredColumnsFollowTheSummary) {
  const std::string id = import_pgn(knight_game("Ann", "Bob", "?", "*"))["ids"][0];
  const json base = {{"category", "imported"},
                     {"favorite", false},
                     {"white", "Kim"},
                     {"black", "Ode"},
                     {"trainingProfileId", ""},
                     {"analysisStatus", "Not analyzed"},
                     {"opening", "Some Opening"},
                     {"title", "Club Match"},
                     {"venue", "Oslo"},
                     {"playedAt", "2024.01.05"}};
  struct Case {
    const char* name;
    json changes;
    std::string expected;  // updated|moves|search
  };
  const Case cases[] = {
      {"no updatedAt or moves", json::object(), "77|0|club match kim ode  oslo 2024.01.05"},
      {"negative updatedAt kept",
       {{"updatedAt", -5}, {"moves", 12}},
       "-5|12|club match kim ode  oslo 2024.01.05"},
      {"fractional values fall back",
       {{"updatedAt", 5.5}, {"moves", 2.5}},
       "77|0|club match kim ode  oslo 2024.01.05"},
      {"too large updatedAt, negative moves",
       {{"updatedAt", 18446744073709551615ULL}, {"moves", -3}},
       "77|0|club match kim ode  oslo 2024.01.05"},
      {"no title, source or venue",
       {{"title", nullptr}, {"venue", 3}},
       "77|0| kim ode   2024.01.05"},
      {"full lower-casing",
       {{"white", "\u00c5SA \u0130STANBUL"}},
       "77|0|club match \u00e5sa i\u0307stanbul ode  oslo 2024.01.05"},
  };
  for (const Case& c : cases) {
    json summary = base;
    // A null in changes means the member is erased, not stored as null.
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null()) {
        summary.erase(key);
      } else {
        summary[key] = value;
      }
    }
    const json original = summary;
    // The id is marked dirty before each store so the test can see that the store clears the mark.
    query("INSERT INTO library_dirty VALUES('" + id + "')");
    auto stored =
        locked([&](Connection& c) { return library::store_library_card(c, id, 1, 77, summary); });
    ASSERT_TRUE(stored) << c.name;
    // The caller's summary must come out unchanged, even though the stored summary drops
    // "opening".
    EXPECT_EQ(summary, original) << c.name;
    EXPECT_EQ(query("SELECT updated||'|'||moves||'|'||search FROM library_cards"), c.expected)
        << c.name;
    EXPECT_EQ(query("SELECT count(*) FROM library_dirty"), "0") << c.name;
    EXPECT_EQ(query("SELECT json_type(summary,'$.opening') IS NULL FROM library_cards"), "1");
  }
  // Members of the wrong type cannot be stored.
  json broken = base;
  // A non-boolean favorite makes the store fail with archive_failed().
  broken["favorite"] = "yes";
  auto refused =
      locked([&](Connection& c) { return library::store_library_card(c, id, 1, 77, broken); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), archive::archive_failed());
}

TEST_F(LibraryTest, OneUnreadableGameStaysDirtyAndUnlisted) {
  const json answer =
      import_pgn(knight_game("Ann", "Bob", "?", "*") + knight_game("Cid", "Dan", "?", "*") +
                 knight_game("Eve", "Fay", "?", "*"));
  const std::string damaged = answer["ids"][1];
  close();
  // A damaged payload, and every card stale, as after an upgrade.
  query("UPDATE game_payloads SET moves=x'504c5a01ffff' WHERE game_id='" + damaged +
        "';UPDATE library_cards SET revision=0");
  // The open must still succeed. The damaged game stays dirty without a card, the other two are
  // rebuilt at revision 1, and one event names the damaged id.
  std::string output = capture_stdout([&] { reopen(); });
  ASSERT_TRUE(handle_);
  EXPECT_EQ(query("SELECT group_concat(id) FROM library_dirty"), damaged);
  EXPECT_EQ(query("SELECT count(*) FROM library_cards WHERE id='" + damaged + "'"), "0");
  EXPECT_EQ(query("SELECT group_concat(revision) FROM library_cards"), "1,1");
  auto event = find_event(output, library::kEventLibraryCardUnreadable);
  ASSERT_TRUE(event) << output;
  EXPECT_EQ(event->fields["id"], damaged);

  // The library keeps working for the other games; deleting the game clears its mark.
  auto rebuilt = locked([](Connection& c) { return library::refresh_dirty_library_cards(c); });
  EXPECT_TRUE(rebuilt);
  query("DELETE FROM games WHERE id='" + damaged + "'");
  EXPECT_EQ(query("SELECT count(*) FROM library_dirty"), "0");
}

// The counts and facets kept for the library must not outlive the card of a game that stopped
// reading: the cache lives in the file, and no trigger on `games` fires when only the game's
// payload is damaged.
TEST_F(LibraryTest, AnUnreadableGameLeavesTheCachedAnswersAndIsReportedOnce) {
  const json answer =
      import_pgn(knight_game("Ann", "Bob", "?", "*") + knight_game("Cid", "Dan", "?", "*") +
                 knight_game("Eve", "Fay", "?", "*"));
  const std::string damaged = answer["ids"][1];
  const auto library = [&](const library::LibraryQuery& request) {
    auto result = locked([&](Connection& c) { return library::query_library(c, request); });
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : json();
  };
  const json before = library({});
  ASSERT_EQ(before["total"], 3);
  // The revision before the damage, which the answers after reopen must exceed.
  const std::int64_t revision = before["revision"];

  close();
  // A damaged payload, and the card found stale at the next start.
  query("UPDATE game_payloads SET moves=x'504c5a01ffff' WHERE game_id='" + damaged +
        "';UPDATE library_cards SET revision=0 WHERE id='" + damaged + "'");
  json after;
  json selection;
  json clamped;
  const std::string output = capture_stdout([&] {
    reopen();
    library::LibraryQuery known;
    // The query claims the facets of the old revision. The answer must still bring a players list
    // without the damaged game's players, because the cached counts are gone.
    known.facets_revision = static_cast<std::uint64_t>(revision);
    after = library(known);
    library::LibraryQuery picked;
    picked.selection = true;
    selection = library(picked);
    library::LibraryQuery beyond;
    beyond.limit = 1;
    beyond.page = 5;
    // Page 5 with a limit of 1 comes back as page 1 holding one game.
    clamped = library(beyond);
  });
  ASSERT_TRUE(handle_);
  EXPECT_EQ(after["total"], 2);
  EXPECT_GT(after["revision"].get<std::int64_t>(), revision);
  EXPECT_EQ(after["players"], json({"Ann", "Bob", "Eve", "Fay"}));
  EXPECT_EQ(after["counts"]["all"], 2);
  EXPECT_EQ(selection["total"], 2);
  EXPECT_EQ(selection["games"].size(), 2u);
  EXPECT_EQ(clamped["page"], 1);
  EXPECT_EQ(clamped["games"].size(), 1u);

  // Three queries run after the reopen, yet the unreadable game is reported once, and it stays
  // dirty.
  int reports = 0;
  for (const auto& event : parse_event_lines(output)) {
    if (event.event != library::kEventLibraryCardUnreadable) continue;
    ++reports;
    EXPECT_EQ(event.fields["id"], damaged);
  }
  EXPECT_EQ(reports, 1) << output;
  EXPECT_EQ(query("SELECT group_concat(id) FROM library_dirty"), damaged);
}

// A dirty id with no games row is dropped by the refresh without an error.
TEST_F(LibraryTest, DirtyIdsOfDeletedGamesAreDropped) {
  query("INSERT INTO library_dirty VALUES('gone')");
  auto rebuilt = locked([](Connection& c) { return library::refresh_dirty_library_cards(c); });
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(query("SELECT count(*) FROM library_dirty"), "0");
}

}  // namespace
}  // namespace pellucor::test
