// The library listing on a real archive file: 25 imported games whose cards are then given the
// categories, flags and texts that PGN alone cannot carry, queried filter by filter; paging in
// both modes; facets and their category scope; the answer cache; and the refusals.
#include <gtest/gtest.h>

// g++ 12 at -O3 reports false overlaps in chains of string temporaries, which this test builds
// its PGN and SQL texts from.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/collections.hpp"
#include "archive/handle.hpp"
#include "archive/import.hpp"
#include "archive_service/read_models.hpp"
#include "library/facets.hpp"
#include "library/query.hpp"
#include "support/temp_dir.hpp"

namespace pellucor {
namespace {

using archive::Connection;
using library::LibraryQuery;
using nlohmann::json;

// Formats one int into `pattern` through a 128-byte buffer; longer results are cut short by
// snprintf. Each pattern here holds exactly one %d.
std::string numbered(const char* pattern, int n) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, n);
  return text;
}

// Game i: White "?" (0), "Unknown" (1), "Alice" (2-9), "Bob" (10-24), Black "Carol"; ECO B2x for
// i%3==0, C45 for i%3==1, none else; dated 2024.01.05 for i<5.
std::string game_pgn(int i) {
  // Games 0 and 1 carry the two unknown-player spellings, so the "?" player filter is expected to
  // match both of them and nothing else.
  std::string white = i == 0 ? "?" : i == 1 ? "Unknown" : i < 10 ? "Alice" : "Bob";
  std::string text = "[Event \"Test\"]\n[Site \"Oslo\"]\n[White \"" + white +
                     "\"]\n[Black \"Carol\"]\n[Round \"" + std::to_string(i) + "\"]\n";
  text += i < 5 ? "[Date \"2024.01.05\"]\n" : "[Date \"2023.06.15\"]\n";
  // Games 0, 3, 6, …, 24 get B2 followed by i%10 (for example, 12 gives B22), so nine games carry
  // a B2x code.
  if (i % 3 == 0) text += numbered("[ECO \"B2%d\"]\n", i % 10);
  if (i % 3 == 1) text += "[ECO \"C45\"]\n";
  text += "[Result \"*\"]\n\n";
  // Distinct move lists, so no two games are duplicates of each other.
  static const char* kCycle[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  // Example: i=5 gives 4+4+4=12 plies, and i=24 gives 4+0+24=28. The knights go out and back, so
  // every four plies return to the start position and each list stays legal at any length.
  const int plies = 4 + 4 * (i % 4) + (i / 4) * 4;
  for (int ply = 0; ply < plies; ++ply) {
    // The move number goes before White's ply only: ply 0 writes "1. Nf3", ply 2 writes "2. Ng1".
    if (ply % 2 == 0) text += std::to_string(ply / 2 + 1) + ". ";
    text += kCycle[ply % 4];
    text += ' ';
  }
  // The trailing "*" ends the movetext, and the blank line after it separates this game from the
  // next when the games are concatenated.
  return text + "*\n\n";
}

class LibraryQueryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so every test opens a new empty archive in its own temporary
  // directory.
  void SetUp() override {
    auto opened = archive_service::open_archive_database(dir_.path() / "archive.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    handle_ = std::move(*opened);
  }

  template <typename Work>
  auto locked(Work&& work) {
    // Holds the connection lock for the whole of `work`, so a multi-statement body sees no
    // interleaved writer.
    auto lock = handle_->connection->lock();
    EXPECT_TRUE(lock);
    return work(lock->connection());
  }

  void execute(const std::string& sql) {
    auto done = locked([&](Connection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << done.error().message;
  }
  std::int64_t query_int(const std::string& sql) {
    auto value = locked([&](Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(value);
    // -1 marks a failed read; no count compared here can take that value.
    return value ? *value : -1;
  }

  // As the library route runs them: with the archive's memo of parsed answers.
  std::expected<json, archive::ArchiveError> run(const LibraryQuery& query) {
    // `parsed_` lives as long as the fixture, so repeated calls within one test share the memo
    // that the remembered-facet test relies on.
    return locked([&](Connection& c) { return library::query_library(c, query, &parsed_); });
  }
  json answer(const LibraryQuery& query) {
    auto result = run(query);
    EXPECT_TRUE(result) << result.error().message;
    // On failure this returns a null JSON value, so the comparisons that follow fail instead of
    // dereferencing an error.
    return result ? *result : json();
  }

  // Imports the 25 games, then sets what the filters read beyond PGN tags.
  void import_games() {
    std::string pgn;
    for (int i = 0; i < 25; ++i) pgn += game_pgn(i);
    auto prepared = archive::prepare_pgn_games(pgn, archive_service::archive_read_models());
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto imported = locked([&](Connection& c) {
      return archive::commit_import(c, *prepared, std::nullopt,
                                    archive_service::archive_read_models());
    });
    ASSERT_TRUE(imported) << imported.error().message;
    // All 25 must be accepted; a deduplicated or refused game would shift every total below.
    ASSERT_EQ((*imported)["imported"], 25);
    // Cards by round tag: ids_[i] is game i.
    for (int i = 0; i < 25; ++i) {
      auto id = locked([&](Connection& c) {
        // Round tags are 0–24 and each game has its own, so this finds exactly one card per index.
        return c.query_text(numbered(
            "SELECT id FROM games WHERE json_extract(document,'$.metadata.Round')='%d'", i));
      });
      ASSERT_TRUE(id && *id);
      ids_.push_back(**id);
    }
    auto card = [&](int i, const std::string& set) {
      execute("UPDATE library_cards SET " + set + " WHERE id='" + ids_[i] + "'");
    };
    // Cards 0–1 go to "mine" and card 2 to "training", which leaves 22 cards in "imported".
    card(0, "category='mine'");
    card(1, "category='mine'");
    card(2,
         "category='training', profile='p1', summary=json_set(summary,"
         "'$.trainingProfileName','Sharp')");
    card(3, "favorite=1");
    card(4, "favorite=1, analysis='Partial'");
    card(5, "analysis='Complete'");
    // The literal percent sign checks that search and source filters do not treat it as a
    // wildcard. Replacing this card's search text also drops its "alice".
    card(6, "summary=json_set(summary,'$.source','Club 100%'), search='club 100% x'");
    // A "?" source is a placeholder; the card then falls back to its venue, Oslo.
    card(7, "summary=json_set(summary,'$.source','?')");
    // The moves column and summary are set together; moves below 4 make cards 8 and 9 the two
    // short games.
    card(8, "moves=2, summary=json_set(summary,'$.moves',2)");
    card(9, "moves=3, summary=json_set(summary,'$.moves',3)");
    // Blanks and lower case around the code let the tests tell trimmed matches from raw prefix
    // matches.
    card(10, "summary=json_set(summary,'$.eco',' c45 ')");
    // Z99 is a code with no opening name.
    card(11, "summary=json_set(summary,'$.eco','Z99')");
    // Card edits fire no trigger; start from an empty cache as after a change.
    execute("DELETE FROM library_query_cache");
  }

  test::TempDir dir_;
  std::optional<archive::ArchiveHandle> handle_;
  std::vector<std::string> ids_;
  library::ParsedAnswers parsed_;
};

TEST_F(LibraryQueryTest, EmptyLibraryAnswersTheFullShapeAndSkipsKnownFacets) {
  // The revision is not fixed, so it is copied from the answer before the whole shape is compared.
  const json first = answer({});
  const std::int64_t revision = first["revision"].get<std::int64_t>();
  json expected = json::parse(R"({"counts":{"all":0,"favorites":0},"dates":[],"games":[],
    "openings":[],"page":0,"players":[],"profiles":[],"sources":[],"total":0})");
  expected["revision"] = revision;
  EXPECT_EQ(first, expected);
  LibraryQuery known;
  // When the caller already knows the current revision, the answer drops every facet member and
  // keeps only games, page, revision and total.
  known.facets_revision = static_cast<std::uint64_t>(revision);
  EXPECT_EQ(answer(known),
            (json{{"games", json::array()}, {"page", 0}, {"revision", revision}, {"total", 0}}));
}

TEST_F(LibraryQueryTest, EveryFilterSelectsItsCards) {
  import_games();
  struct Case {
    const char* name;
    std::function<void(LibraryQuery&)> set;
    int total;
  };
  const Case cases[] = {
      {"all", [](LibraryQuery& q) { q.category = "all"; }, 25},
      {"category mine", [](LibraryQuery& q) { q.category = "mine"; }, 2},
      {"favorites", [](LibraryQuery& q) { q.category = "favorites"; }, 2},
      {"player exact", [](LibraryQuery& q) { q.player = "Alice"; }, 8},
      {"player case differs", [](LibraryQuery& q) { q.player = "alice"; }, 0},
      {"player black side", [](LibraryQuery& q) { q.player = "Carol"; }, 25},
      {"player unknown", [](LibraryQuery& q) { q.player = "?"; }, 2},
      {"player any", [](LibraryQuery& q) { q.player = "*"; }, 25},
      {"profile", [](LibraryQuery& q) { q.profile = "p1"; }, 1},
      {"search lower-cased", [](LibraryQuery& q) { q.search = "  ALICE "; }, 7},
      {"search percent literal", [](LibraryQuery& q) { q.search = "100%"; }, 1},
      {"search underscore literal", [](LibraryQuery& q) { q.search = "1_0"; }, 0},
      {"source", [](LibraryQuery& q) { q.source = " Club 100% "; }, 1},
      {"source unknown is venue", [](LibraryQuery& q) { q.source = "Oslo"; }, 24},
      {"date dotted", [](LibraryQuery& q) { q.date = "2024.01.05"; }, 5},
      {"date dashed", [](LibraryQuery& q) { q.date = "2023-06-15"; }, 20},
      {"date unknown", [](LibraryQuery& q) { q.date = "?"; }, 0},
      {"analysis partial", [](LibraryQuery& q) { q.analysis = "partial"; }, 1},
      {"analysis complete", [](LibraryQuery& q) { q.analysis = "complete"; }, 1},
      {"analysis unanalyzed", [](LibraryQuery& q) { q.analysis = "unanalyzed"; }, 23},
      {"short games", [](LibraryQuery& q) { q.special = "short-games"; }, 2},
      {"eco prefix b2", [](LibraryQuery& q) { q.eco = "b2"; }, 9},
      {"eco prefix c", [](LibraryQuery& q) { q.eco = " c "; }, 7},
      {"opening name", [](LibraryQuery& q) { q.opening = "SICILIAN"; }, 9},
      {"opening choice any name", [](LibraryQuery& q) { q.opening_choice = R"(["b20","*"])"; }, 1},
      {"opening choice trims stored code",
       [](LibraryQuery& q) { q.opening_choice = R"([" C45","*"])"; }, 8},
      {"opening choice unknown code", [](LibraryQuery& q) { q.opening_choice = R"(["Z99",""])"; },
       1},
      {"combined",
       [](LibraryQuery& q) {
         q.player = "Alice";
         q.eco = "B2";
       },
       3},
  };
  for (const Case& c : cases) {
    LibraryQuery query;
    c.set(query);
    // With the limit at 100, one page holds every match, so the number of games must equal the
    // total.
    query.limit = 100;
    const json result = answer(query);
    EXPECT_EQ(result["total"], c.total) << c.name;
    EXPECT_EQ(result["games"].size(), static_cast<std::size_t>(c.total)) << c.name;
  }
}

TEST_F(LibraryQueryTest, CollectionAndOpeningChoiceUnknownSelect) {
  import_games();
  auto created = locked([&](Connection& c) {
    // The collection is created at revision 0 with cards 2–4.
    return archive::edit_collection(c, std::nullopt, 0, "create", "Set",
                                    {ids_[2], ids_[3], ids_[4]},
                                    archive_service::archive_read_models());
  });
  ASSERT_TRUE(created) << created.error().message;
  const std::string collection = (*created)["id"].get<std::string>();
  auto added = locked([&](Connection& c) {
    // Adding the same three cards again at revision 1 must not raise the total above 3.
    return archive::edit_collection(c, collection, 1, "add", "", {ids_[2], ids_[3], ids_[4]},
                                    archive_service::archive_read_models());
  });
  LibraryQuery query;
  query.collection = collection;
  EXPECT_EQ(answer(query)["total"], 3) << (added ? "" : added.error().message);
  LibraryQuery unknown;
  unknown.opening_choice = "?";
  // Cards with neither code nor a name: the eight games without ECO whose moves do not classify.
  const json none = answer(unknown);
  // Only the code is checked; the selected count is not fixed here.
  for (const json& card : none["games"]) EXPECT_EQ(card["eco"], "");
}

TEST_F(LibraryQueryTest, PagesClampInNormalModeAndRunEmptyInSelectionMode) {
  import_games();
  std::set<std::string> seen;
  // The default page holds 10 cards, so 25 cards fill pages of 10, 10 and 5.
  const std::size_t sizes[] = {10, 10, 5};
  for (std::uint32_t page = 0; page < 3; ++page) {
    LibraryQuery query;
    query.page = page;
    const json result = answer(query);
    ASSERT_EQ(result["games"].size(), sizes[page]);
    EXPECT_EQ(result["page"], page);
    for (const json& card : result["games"]) seen.insert(card["id"].get<std::string>());
  }
  // Across the three pages, every card appears exactly once.
  EXPECT_EQ(seen.size(), 25u);

  LibraryQuery beyond;
  beyond.page = 7;
  const json clamped = answer(beyond);
  // A page past the end is clamped to the last page, here 2, and its five cards are returned.
  EXPECT_EQ(clamped["page"], 2);
  EXPECT_EQ(clamped["games"].size(), 5u);

  // Selection mode keeps page 7 empty instead of clamping it, and it leaves out the facets.
  beyond.selection = true;
  beyond.limit = 10;
  const json selection = answer(beyond);
  EXPECT_EQ(selection["page"], 2);
  EXPECT_TRUE(selection["games"].empty());
  EXPECT_FALSE(selection.contains("counts"));

  LibraryQuery last;
  last.selection = true;
  last.page = 10'000'000;
  last.limit = 1000;
  EXPECT_TRUE(answer(last)["games"].empty());  // offset 10^10: no 32-bit wrap

  LibraryQuery first;
  first.selection = true;
  const json picked = answer(first);
  ASSERT_EQ(picked["games"].size(), 25u);
  // Selection rows are cut down to three members, one of them the title.
  EXPECT_EQ(picked["games"][0].size(), 3u);
  EXPECT_TRUE(picked["games"][0].contains("title"));
}

TEST_F(LibraryQueryTest, SortsOrderAsDocumentedAndCardsCarryOpeningNames) {
  import_games();
  for (const char* sort : {"", "recent", "moves-asc", "moves-desc"}) {
    LibraryQuery query;
    query.sort = sort;
    query.limit = 100;
    const json games = answer(query)["games"];
    ASSERT_EQ(games.size(), 25u);
    for (std::size_t i = 1; i < games.size(); ++i) {
      const json& a = games[i - 1];
      const json& b = games[i];
      auto key = [&](const json& card) {
        const std::int64_t moves = card["moves"].get<std::int64_t>();
        // Default and "recent" have no move key, so the order falls to the newest updatedAt first
        // and then to id.
        const std::int64_t sorted = std::string(sort) == "moves-asc"    ? moves
                                    : std::string(sort) == "moves-desc" ? -moves
                                                                        : 0;
        return std::make_tuple(sorted, -card["updatedAt"].get<std::int64_t>(),
                               card["id"].get<std::string>());
      };
      // Strict less-than also requires that no two neighbouring cards share a full key.
      EXPECT_LT(key(a), key(b)) << sort << " at " << i;
    }
  }
  LibraryQuery query;
  query.eco = "Z";
  // Only card 11 (Z99) starts with Z; its card must carry an empty opening name, while B20 must
  // carry a named one.
  const json unknown = answer(query)["games"];
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["opening"], "");
  query.eco = "B20";
  EXPECT_NE(answer(query)["games"][0]["opening"], "");
}

TEST_F(LibraryQueryTest, RefusalsComeInValidationOrder) {
  struct Case {
    const char* name;
    std::function<void(LibraryQuery&)> set;
    std::string_view message;
  };
  const std::string long_text(257, 'x');
  // The limits tried are 100 per page, 1000 in selection mode, page 10,000,000, 256 characters per
  // text and 1024 per opening choice.
  const Case cases[] = {
      {"limit", [](LibraryQuery& q) { q.limit = 101; }, library::kInvalidLibraryFilter},
      {"selection limit",
       [](LibraryQuery& q) {
         q.limit = 1001;
         q.selection = true;
       },
       library::kInvalidLibraryFilter},
      {"page", [](LibraryQuery& q) { q.page = 10'000'001; }, library::kInvalidLibraryFilter},
      {"category", [](LibraryQuery& q) { q.category = "games"; }, library::kInvalidLibraryFilter},
      {"analysis", [](LibraryQuery& q) { q.analysis = "done"; }, library::kInvalidLibraryFilter},
      {"special", [](LibraryQuery& q) { q.special = "long"; }, library::kInvalidLibraryFilter},
      {"sort", [](LibraryQuery& q) { q.sort = "moves"; }, library::kInvalidLibrarySort},
      {"long sort", [&](LibraryQuery& q) { q.sort = long_text; }, library::kInvalidLibraryFilter},
      {"long player", [&](LibraryQuery& q) { q.player = long_text; },
       library::kInvalidLibraryFilter},
      {"long choice", [&](LibraryQuery& q) { q.opening_choice = std::string(1025, ' '); },
       library::kInvalidLibraryFilter},
      {"bare choice", [](LibraryQuery& q) { q.opening_choice = "B20"; },
       library::kInvalidOpeningChoice},
      {"three strings", [](LibraryQuery& q) { q.opening_choice = R"(["a","b","c"])"; },
       library::kInvalidOpeningChoice},
      {"long choice string",
       [&](LibraryQuery& q) { q.opening_choice = "[\"" + long_text + "\",\"\"]"; },
       library::kInvalidOpeningChoice},
      {"sort before category",
       [](LibraryQuery& q) {
         // Both values are invalid. The filter message, not the sort message, shows that the
         // category check runs first.
         q.sort = "x";
         q.category = "x";
       },
       library::kInvalidLibraryFilter},
  };
  for (const Case& c : cases) {
    LibraryQuery query;
    c.set(query);
    auto result = run(query);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, archive::kCodeInvalidRequest) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // Refused queries write nothing to the answer cache.
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 0);
}

TEST_F(LibraryQueryTest, FacetsFollowTheCategoryScope) {
  import_games();
  const json all = answer({});
  EXPECT_EQ(all["counts"],
            (json{{"all", 25}, {"favorites", 2}, {"imported", 22}, {"mine", 2}, {"training", 1}}));
  EXPECT_EQ(all["players"], (json{"?", "Alice", "Bob", "Carol", "Unknown"}));
  EXPECT_EQ(all["profiles"], json::array({json::array({"p1", "Sharp"})}));
  EXPECT_EQ(all["dates"], (json{"2024-01-05", "2023-06-15"}));
  // Card 7's "?" source falls back to Oslo, so no placeholder entry appears.
  EXPECT_EQ(all["sources"], (json{"Club 100%", "Oslo"}));
  bool upper_c45 = false;
  for (const json& opening : all["openings"]) {
    EXPECT_TRUE(opening["eco"] != "" || opening["opening"] != "");
    if (opening["eco"] == "Z99") {
      EXPECT_EQ(opening["opening"], "");
    }
    upper_c45 = upper_c45 || opening["eco"] == "C45";
  }
  EXPECT_TRUE(upper_c45);

  LibraryQuery favorites;
  favorites.category = "favorites";
  const json scoped = answer(favorites);
  // Counts and profiles ignore the category scope; players and dates follow it.
  EXPECT_EQ(scoped["counts"], all["counts"]);
  EXPECT_EQ(scoped["profiles"], all["profiles"]);
  // Favorites are cards 3 and 4, both Alice against Carol and both dated before game 5.
  EXPECT_EQ(scoped["players"], (json{"Alice", "Carol"}));
  EXPECT_EQ(scoped["dates"], (json{"2024-01-05"}));
}

TEST_F(LibraryQueryTest, CacheStoresOnceAnswersFromRowsAndEmptiesOnChanges) {
  import_games();
  LibraryQuery query;
  query.player = "Alice";
  const json first = answer(query);
  // One query stores two rows: its count and the facets.
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 2);
  const std::string count_key = library::cache_key_text(
      {"total-source-date-v2", "", "Alice", "", "", "", "", "", "", "", "", "", ""});
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache WHERE key='" + count_key + "'"), 1);
  // A hit is answered from the stored text, which shows by changing it.
  execute("UPDATE library_query_cache SET value='7' WHERE key='" + count_key + "'");
  EXPECT_EQ(answer(query)["total"], 7);
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 2);

  execute("UPDATE library_query_cache SET value='-1' WHERE key='" + count_key + "'");
  auto negative = run(query);
  ASSERT_FALSE(negative);
  // A negative stored count and an unparsable stored value are each refused rather than used.
  EXPECT_EQ(negative.error().message, library::kInvalidCachedCount);
  execute("UPDATE library_query_cache SET value='{' WHERE key='" + count_key + "'");
  auto broken = run(query);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, archive::kInvalidArchiveJson);

  // A game change empties the cache, raises the revision and rebuilds the card.
  const std::int64_t revision = first["revision"].get<std::int64_t>();
  // Unlike card edits, a game update empties the cache and raises the revision.
  execute("UPDATE games SET revision=revision+1 WHERE id='" + ids_[2] + "'");
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 0);
  const json after = answer(query);
  EXPECT_EQ(after["revision"], revision + 1);
  // The card is rebuilt from its game, so Alice's total is back at 8.
  EXPECT_EQ(after["total"], 8);
  EXPECT_TRUE(after.contains("counts"));

  // So does a collection edit.
  auto created = locked([&](Connection& c) {
    return archive::edit_collection(c, std::nullopt, 0, "create", "Set", {},
                                    archive_service::archive_read_models());
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 0);
  EXPECT_EQ(answer(query)["revision"], revision + 2);
}

TEST_F(LibraryQueryTest, RememberedFacetAnswersFollowTheStoredText) {
  import_games();
  const LibraryQuery query;
  ASSERT_TRUE(answer(query).contains("players"));
  // The facet row's key holds only its kind and the empty category.
  const std::string facet_key = library::cache_key_text({"facets-openings-v3", ""});
  // Answers large enough to be remembered parsed, told apart by their one player.
  auto store_facets = [&](const std::string& player) {
    const json facets{{"counts", {{"all", 1}}},    {"dates", json::array()},
                      {"openings", json::array()}, {"players", {player}},
                      {"profiles", json::array()}, {"sources", json::array()}};
    execute("UPDATE library_query_cache SET value='" + facets.dump() + "' WHERE key='" + facet_key +
            "'");
  };
  const std::string first(2000, 'a');
  const std::string second(2000, 'b');
  store_facets(first);
  // The second identical call checks that the memo returns the same text as the row.
  EXPECT_EQ(answer(query)["players"], json::array({first}));
  EXPECT_EQ(answer(query)["players"], json::array({first}));
  store_facets(second);
  // Once the row's text changes, the memo must not return the earlier answer.
  EXPECT_EQ(answer(query)["players"], json::array({second}));
}

TEST_F(LibraryQueryTest, CacheHoldsAtMost128RowsEvictingTheOldest) {
  import_games();
  for (int i = 0; i < 130; ++i) {
    LibraryQuery query;
    query.search = numbered("text %d", i);
    query.facets_revision = 0;  // never the current revision: every answer also caches facets
    (void)answer(query);
  }
  // 130 counts plus one facet row make 131 rows, so the three oldest are evicted: the facet row
  // and the counts for "text 0" and "text 1".
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 128);
  // The facet row was stored first and has been pushed out; the newest count is there.
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache WHERE key LIKE '%text 129%'"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache WHERE key LIKE '%text 0\"%'"), 0);
}

TEST_F(LibraryQueryTest, OversizedFacetAnswerIsRefusedAndNotStored) {
  import_games();
  // One player name of 16 MiB makes the facet answer larger than the cache accepts.
  execute("UPDATE library_cards SET white=hex(zeroblob(8388608)) WHERE id='" + ids_[3] + "'");
  auto result = run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, library::kChoicesTooLarge);
  EXPECT_EQ(query_int("SELECT count(*) FROM library_query_cache"), 0);  // rolled back too
}

// The count statement of each indexed filter uses that filter's index.
TEST_F(LibraryQueryTest, CountStatementsUseTheFilterIndexes) {
  import_games();
  // Statistics as a large archive gives them: no skew that would make a scan cheaper.
  execute("DELETE FROM sqlite_stat1 WHERE tbl='library_cards'");
  struct Case {
    std::function<void(LibraryQuery&)> set;
    const char* index;
  };
  const Case cases[] = {
      {[](LibraryQuery& q) { q.player = "Alice"; }, "library_filter_white"},
      {[](LibraryQuery& q) { q.player = "Alice"; }, "library_filter_black"},
      {[](LibraryQuery& q) { q.profile = "p1"; }, "library_filter_profile"},
      {[](LibraryQuery& q) { q.category = "favorites"; }, "library_filter_favorite"},
      {[](LibraryQuery& q) { q.analysis = "partial"; }, "library_filter_analysis"},
      {[](LibraryQuery& q) { q.source = "Club"; }, "library_filter_source"},
      {[](LibraryQuery& q) { q.date = "2024.01.05"; }, "library_filter_date"},
      {[](LibraryQuery& q) { q.opening_choice = R"(["B20","*"])"; }, "library_filter_opening"},
      {[](LibraryQuery& q) { q.eco = "B2"; }, "library_filter_eco_prefix"},
      {[](LibraryQuery& q) { q.category = "mine"; }, "library_category"},
      {[](LibraryQuery& q) { q.special = "short-games"; }, "library_moves"},
  };
  for (const Case& c : cases) {
    LibraryQuery query;
    c.set(query);
    // Only the WHERE text and its parameters are used, so the plan is for the count alone.
    auto condition = library::library_condition(query);
    ASSERT_TRUE(condition);
    std::string plan;
    auto explained = locked([&](Connection& connection) -> archive::SqliteResult<void> {
      auto statement = connection.prepare(
          "EXPLAIN QUERY PLAN SELECT count(*) FROM library_cards WHERE " + condition->text);
      if (!statement) return std::unexpected(statement.error());
      for (std::size_t i = 0; i < condition->parameters.size(); ++i) {
        (void)statement->bind(static_cast<int>(i + 1), condition->parameters[i]);
      }
      while (true) {
        auto more = statement->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // Column 3 of EXPLAIN QUERY PLAN is the detail text that names the index used.
        plan += statement->column_text(3) + "\n";
      }
    });
    ASSERT_TRUE(explained);
    // The player filter is listed twice because its OR over white and black should use both
    // indexes.
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.index << ":\n" << plan;
  }
}

TEST(PrefixSuccessor, RaisesTheLastCodePoint) {
  struct Case {
    std::string text;
    std::optional<std::string> successor;
  };
  // The last code point is raised, and one already at U+10FFFF is dropped so the one before it is
  // raised instead: "B" then U+10FFFF gives "C". Raising U+D7FF skips the surrogates to U+E000.
  // Empty text, text made only of U+10FFFF, and invalid UTF-8 have no successor.
  const Case cases[] = {
      {"B2", "B3"},           {"", std::nullopt},
      {"B\U0010FFFF", "C"},   {"\U0010FFFF\U0010FFFF", std::nullopt},
      {"a\uD7FF", "a\uE000"}, {"\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(library::prefix_successor(c.text), c.successor) << c.text;
}

}  // namespace
}  // namespace pellucor
