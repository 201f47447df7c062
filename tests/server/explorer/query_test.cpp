// The explorer query on a real archive database: its validation messages, totals, moves, the
// keyset page, every filter, and the answer cache following the generation and a replaced
// database.
#include "explorer/query.hpp"

#include <gtest/gtest.h>

#include "archive/sqlite.hpp"
#include "archive_service/read_models.hpp"
#include "explorer/values.hpp"
#include "explorer_fixture.hpp"
#include "json/json.hpp"

namespace explorer_test {
namespace {

using pellucor::explorer::ExplorerAnswerCache;
using pellucor::explorer::ExplorerQuery;
using pellucor::explorer::query_explorer;

// Default position for `ask`: a query built from `{}` or with an empty `fen` asks about the
// initial position, which every stored game passes through.
constexpr std::string_view kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr std::string_view kAfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";

// One archive game as the tests describe it: `store` turns the tags into PGN headers and appends
// `result` after `moves` as the closing token.
struct Game {
  std::string id;
  std::string moves;
  std::string result;
  std::map<std::string, std::string> tags;
};

class ExplorerQueryTest : public ArchiveFixture {
 protected:
  // Each game becomes a PGN text: the tags in map key order, then the Result header, a blank line
  // and the movetext ended by the result. For example {"a", "1. e4", "1-0", {{"White", "Ann"}}}
  // gives `[White "Ann"]`, `[Result "1-0"]`, an empty line and `1. e4 1-0`. Indexing runs once
  // after all games are stored, so every later query sees them all.
  void store(const std::vector<Game>& games) {
    for (const auto& game : games) {
      std::string pgn;
      for (const auto& [name, value] : game.tags) pgn += "[" + name + " \"" + value + "\"]\n";
      pgn += "[Result \"" + game.result + "\"]\n\n" + game.moves + " " + game.result + "\n";
      store_text(game.id, pgn);
    }
    index_all();
  }

  // A refused query records a failed expectation with its message and yields a null JSON value, so
  // the test goes on and reports the later mismatches too.
  nlohmann::json ask(ExplorerQuery query, ExplorerAnswerCache* cache = nullptr) {
    if (query.fen.empty()) query.fen = std::string(kStartFen);
    auto answer = query_explorer(db(), query, cache);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? *answer : nlohmann::json();
  }

  // Game ids of the page in the order the answer lists them, which lets paging and filter cases be
  // compared as plain vectors.
  std::vector<std::string> ids(const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& game : answer["recentGames"]) out.push_back(game["id"]);
    return out;
  }
};

// Every case starts from a valid query and changes one thing. The call must then fail with
// `invalid_request` and exactly the expected message. Lengths of 257 and 129 and a limit of 51 sit
// one past an accepted edge, and "Standard" fails while "standard" passes, so the variant check is
// case-sensitive.
TEST_F(ExplorerQueryTest, RefusedQueriesNameTheirFault) {
  struct Case {
    const char* what;
    std::function<void(ExplorerQuery&)> edit;
    std::string_view message;
  };
  const std::vector<Case> cases{
      {"variant", [](auto& q) { q.variant = "Standard"; }, pellucor::explorer::kStandardOnly},
      {"variant 960", [](auto& q) { q.variant = "chess960"; }, pellucor::explorer::kStandardOnly},
      {"player", [](auto& q) { q.player = std::string(257, 'a'); },
       pellucor::explorer::kInvalidFilter},
      {"collection", [](auto& q) { q.collection = std::string(129, 'c'); },
       pellucor::explorer::kInvalidFilter},
      {"after", [](auto& q) { q.game_after = std::string(129, 'g'); },
       pellucor::explorer::kInvalidFilter},
      {"limit", [](auto& q) { q.game_limit = 51; }, pellucor::explorer::kInvalidFilter},
      {"color", [](auto& q) { q.color = "White"; }, pellucor::explorer::kInvalidFilter},
      {"elo 0", [](auto& q) { q.white_elo_min = 0; }, pellucor::explorer::kInvalidFilter},
      {"elo 5001", [](auto& q) { q.black_elo_max = 5001; }, pellucor::explorer::kInvalidFilter},
      {"white order",
       [](auto& q) {
         // A minimum one above its maximum is refused, while equal bounds are accepted later on.
         q.white_elo_min = 2000;
         q.white_elo_max = 1999;
       },
       pellucor::explorer::kInvalidFilter},
      {"black order",
       [](auto& q) {
         q.black_elo_min = 2000;
         q.black_elo_max = 1999;
       },
       pellucor::explorer::kInvalidFilter},
      {"date", [](auto& q) { q.date_from = "2023-02-29"; }, pellucor::explorer::kInvalidDate},
      {"date to", [](auto& q) { q.date_to = "yesterday"; }, pellucor::explorer::kInvalidDate},
      {"reversed",
       [](auto& q) {
         // Both separators are read as dates, so this pair is refused as reversed, not as
         // unreadable; 2023-02-29 above is unreadable because 2023 has no leap day.
         q.date_from = "2024-03-01";
         q.date_to = "2024.02.29";
       },
       pellucor::explorer::kReversedDates},
      {"no fen", [](auto& q) { q.fen = ""; }, pellucor::explorer::kFenNeedsSixFields},
      {"four fields", [](auto& q) { q.fen = "8/8/8/8/8/8/8/8 w - -"; },
       pellucor::explorer::kFenNeedsSixFields},
      {"empty board", [](auto& q) { q.fen = "8/8/8/8/8/8/8/8 w - - 0 1"; },
       pellucor::explorer::kInvalidExplorerPosition},
      {"uci illegal", [](auto& q) { q.uci = "e2e5"; }, pellucor::explorer::kIllegalUci},
      {"uci unreadable", [](auto& q) { q.uci = "E2E4"; }, pellucor::explorer::kIllegalUci},
  };
  // A fresh query per case keeps one case's edit from leaking into the next.
  for (const auto& c : cases) {
    ExplorerQuery query;
    query.fen = std::string(kStartFen);
    c.edit(query);
    auto answer = query_explorer(db(), query);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().code, pellucor::errors::Code::invalid_request) << c.what;
    EXPECT_EQ(answer.error().message, c.message) << c.what;
  }
  // The edges that pass.
  ExplorerQuery edges;
  edges.fen = std::string(kStartFen);
  // The accepted edges: a limit of 50, ratings of 1 and 5000, equal minimum and maximum, "either"
  // colour, lowercase "standard", and a leap day given the same with both separators.
  edges.game_limit = 50;
  edges.white_elo_min = 1;
  edges.white_elo_max = 1;
  edges.black_elo_max = 5000;
  edges.color = "either";
  edges.variant = "standard";
  edges.date_from = "2024-02-29";
  edges.date_to = "2024.02.29";
  EXPECT_TRUE(query_explorer(db(), edges));
}

// The only game never reaches a bare-kings position, so every count is zero and no percentages are
// given.
TEST_F(ExplorerQueryTest, AnUnreachedPositionAnswersZeros) {
  store({{"a", "1. e4 e5", "1-0", {}}});
  ExplorerQuery query;
  query.fen = "4k3/8/8/8/8/8/8/4K3 w - - 0 1";
  const auto answer = ask(query);
  EXPECT_EQ(answer["total"], 0);
  EXPECT_EQ(answer["complete"], 0);
  EXPECT_EQ(answer["unknown"], 0);
  EXPECT_TRUE(answer["percentages"].is_null());
  EXPECT_TRUE(answer["moves"].empty());
  EXPECT_TRUE(answer["recentGames"].empty());
  EXPECT_TRUE(answer["next"].is_null());
  EXPECT_EQ(answer["missing_metadata"], (nlohmann::json{{"black_elo", 0},
                                                        {"black_player", 0},
                                                        {"date", 0},
                                                        {"white_elo", 0},
                                                        {"white_player", 0}}));
  // The key is the FEN without its last two fields, the halfmove and fullmove counters.
  EXPECT_EQ(answer["position_key"], "4k3/8/8/8/8/8/8/4K3 w - -");
  EXPECT_EQ(answer["indexing"], false);
  EXPECT_EQ(answer["partial"], false);
  EXPECT_EQ(answer["generation"], answer["index"]["generation"]);
}

// Game d has no moves and result "*". It counts in `total` and `unknown` but adds no move, and the
// percentages only cover the three decided games: each is 1/3 × 100 = 33.333333333333336. Missing
// metadata is counted over all four games; only a has White and WhiteElo and only b has Date, so
// each of those is missing 3 times. No game has Black, which gives 4.
TEST_F(ExplorerQueryTest, TotalsMovesAndPercentages) {
  store({{"a", "1. e4 e5", "1-0", {{"White", "Ann"}, {"WhiteElo", "2100"}}},
         {"b", "1. e4 c5", "1/2-1/2", {{"Date", "2024.01.01"}}},
         {"c", "1. d4 d5", "0-1", {}},
         {"d", "", "*", {}}});
  const auto answer = ask({});
  EXPECT_EQ(answer["total"], 4);
  EXPECT_EQ(answer["unknown"], 1);
  EXPECT_EQ(
      pellucor::json::write_json(answer["percentages"]),
      R"({"black":33.333333333333336,"draws":33.333333333333336,"white":33.333333333333336})");
  ASSERT_EQ(answer["moves"].size(), 2u);
  EXPECT_EQ(answer["moves"][0]["san"], "e4");
  EXPECT_EQ(answer["moves"][0]["uci"], "e2e4");
  EXPECT_EQ(answer["moves"][0]["total"], 2);
  EXPECT_EQ(answer["moves"][0]["white"], 1);
  EXPECT_EQ(answer["moves"][1]["san"], "d4");
  EXPECT_EQ(answer["missing_metadata"]["white_player"], 3);
  EXPECT_EQ(answer["missing_metadata"]["date"], 3);
  EXPECT_EQ(answer["missing_metadata"]["white_elo"], 3);
  EXPECT_EQ(answer["missing_metadata"]["black_player"], 4);
  // Game a lists first. A missing Black name shows "Unknown", a missing BlackElo shows null and a
  // missing Date shows an empty month.
  const auto& first = answer["recentGames"][0];
  EXPECT_EQ(first, (nlohmann::json{{"black", {{"name", "Unknown"}}},
                                   {"black_elo", nullptr},
                                   {"id", "a"},
                                   {"month", ""},
                                   {"result", "1-0"},
                                   {"revision", 1},
                                   {"white", {{"name", "Ann"}}},
                                   {"white_elo", 2100},
                                   {"winner", "white"}}));
  // `month` carries the whole Date tag. A draw has a null winner and 0-1 names black.
  EXPECT_EQ(answer["recentGames"][1]["month"], "2024.01.01");
  EXPECT_TRUE(answer["recentGames"][1]["winner"].is_null());
  EXPECT_EQ(answer["recentGames"][2]["winner"], "black");
}

// e4 leads with two games; Nf3 and c4 tie at one and keep SAN byte order.
TEST_F(ExplorerQueryTest, EqualCountsOrderMovesBySan) {
  store({{"a", "1. Nf3", "*", {}},
         {"b", "1. e4", "*", {}},
         {"c", "1. c4", "*", {}},
         {"d", "1. e4", "*", {}}});
  const auto answer = ask({});
  std::vector<std::string> sans;
  for (const auto& move : answer["moves"]) sans.push_back(move["san"]);
  EXPECT_EQ(sans, (std::vector<std::string>{"e4", "Nf3", "c4"}));  // byte order: 'N' < 'c'
}

// Ids g10 to g20 all have two digits, so their string order is their numeric order. The first page
// of the default size ten ends at g19, and `next` names that last id.
TEST_F(ExplorerQueryTest, ElevenGamesPageByTen) {
  std::vector<Game> games;
  for (int i = 10; i < 21; ++i) {
    std::string id = "g";
    id.append(std::to_string(i));  // appended: g++ 12 warns falsely on "g" + text at -O3
    games.push_back({id, "1. e4", "1-0", {}});
  }
  store(games);
  ExplorerQuery query;
  auto first = ask(query);
  ASSERT_EQ(first["recentGames"].size(), 10u);
  EXPECT_EQ(first["next"], "g19");
  // Keyset paging: the page starts after the given id. Only g20 remains, so `next` is null.
  query.game_after = "g19";
  auto second = ask(query);
  EXPECT_EQ(ids(second), std::vector<std::string>{"g20"});
  EXPECT_TRUE(second["next"].is_null());
  EXPECT_EQ(second["total"], 11);  // totals do not depend on the page
  // Clearing `game_after` starts again from the first game; a limit of 3 cuts the page to three.
  query.game_after.clear();
  query.game_limit = 3;
  EXPECT_EQ(ids(ask(query)), (std::vector<std::string>{"g10", "g11", "g12"}));
}

TEST_F(ExplorerQueryTest, UciLimitsOnlyTheGameList) {
  store({{"a", "1. e4 e5 2. Nf3 Nc6 3. Ng1 Nb8 4. Nf3", "1-0", {}},
         {"b", "1. e4 e5 2. Nc3", "0-1", {}},
         {"c", "1. e4 e5", "*", {}}});
  ExplorerQuery query;
  // The position after 1. e4 e5. Game a reaches it twice, since 3. Ng1 Nb8 brings it back and the
  // key ignores the move counters. Game c reaches it and stops, so it counts in `total` but adds
  // no move.
  query.fen = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";
  const auto all = ask(query);
  query.uci = "g1f3";
  const auto filtered = ask(query);
  // A UCI filter narrows only the game list to games that played g1f3 here; totals and moves stay
  // those of the whole position.
  EXPECT_EQ(filtered["moves"], all["moves"]);
  EXPECT_EQ(filtered["total"], all["total"]);
  EXPECT_EQ(ids(filtered), std::vector<std::string>{"a"});
  EXPECT_EQ(all["total"], 3);
  // Played twice in game a, counted once.
  EXPECT_EQ(all["moves"][0]["san"], "Nc3");
  EXPECT_EQ(all["moves"][0]["total"], 1);
  EXPECT_EQ(all["moves"][1]["san"], "Nf3");
  EXPECT_EQ(all["moves"][1]["total"], 1);
}

// Player matching ignores case and finds a part of the name on either side unless a colour is
// given. It also folds non-ASCII case, as the Greek name shows. Game c has no Date and no ratings,
// so every date or rating bound leaves it out.
TEST_F(ExplorerQueryTest, PlayerColourDateRatingAndCollectionFilters) {
  store({{"a",
          "1. e4",
          "1-0",
          {{"White", "Magnus Carlsen"},
           {"Black", "Hikaru"},
           {"Date", "2024.02.29"},
           {"WhiteElo", "2850"},
           {"BlackElo", "2750"}}},
         {"b",
          "1. e4",
          "0-1",
          {{"White", "Hikaru"},
           {"Black", "Magnus Carlsen"},
           {"Date", "2024.02.28"},
           {"WhiteElo", "2760"}}},
         {"c", "1. e4", "*", {{"White", "Judit"}, {"Black", "Σοφία"}}}});
  // A collection 'col' whose only member is game b.
  exec("INSERT INTO collections VALUES('col','Mine',1);INSERT INTO memberships VALUES('col','b')");
  struct Case {
    const char* what;
    std::function<void(ExplorerQuery&)> edit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"player any side", [](auto& q) { q.player = "CARLSEN"; }, {"a", "b"}},
      {"player black",
       [](auto& q) {
         q.player = "CARLSEN";
         q.color = "black";
       },
       {"b"}},
      {"player white",
       [](auto& q) {
         q.player = "carlsen";
         q.color = "white";
       },
       {"a"}},
      {"unicode player", [](auto& q) { q.player = "ΣΟΦΊΑ"; }, {"c"}},
      {"date from leap day", [](auto& q) { q.date_from = "2024-02-29"; }, {"a"}},
      {"date to", [](auto& q) { q.date_to = "2024.02.28"; }, {"b"}},
      {"white elo", [](auto& q) { q.white_elo_min = 2800; }, {"a"}},
      {"white elo equal bounds",
       [](auto& q) {
         q.white_elo_min = 2760;
         q.white_elo_max = 2760;
       },
       {"b"}},
      {"black elo excludes missing", [](auto& q) { q.black_elo_max = 5000; }, {"a"}},
      {"collection", [](auto& q) { q.collection = "col"; }, {"b"}},
      {"unknown collection", [](auto& q) { q.collection = "none"; }, {}},
  };
  for (const auto& c : cases) {
    ExplorerQuery query;
    c.edit(query);
    const auto answer = ask(query);
    EXPECT_EQ(ids(answer), c.ids) << c.what;
    // The filters narrow the totals too, unlike the UCI filter.
    EXPECT_EQ(answer["total"], c.ids.size()) << c.what;
  }
}

TEST_F(ExplorerQueryTest, PendingGamesAreLeftOutUntilIndexedAgain) {
  store({{"a", "1. e4", "1-0", {}}, {"b", "1. e4", "1-0", {}}});
  // A new revision that is not yet indexed makes game a pending. Its rows are left out of the
  // answer, and the answer says indexing is running and is partial.
  exec("UPDATE games SET revision=2 WHERE id='a'");
  auto answer = ask({});
  EXPECT_EQ(ids(answer), std::vector<std::string>{"b"});
  EXPECT_EQ(answer["indexing"], true);
  EXPECT_EQ(answer["partial"], true);
  index_all();
  answer = ask({});
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["indexing"], false);
}

TEST_F(ExplorerQueryTest, TheCacheFollowsTheGeneration) {
  ExplorerAnswerCache cache;
  store({{"a", "1. e4", "1-0", {}}});
  ExplorerQuery query;
  // The first query fills one cache entry, and the same query again reuses it without adding
  // another.
  EXPECT_EQ(ask(query, &cache)["total"], 1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(ask(query, &cache)["total"], 1);
  EXPECT_EQ(cache.size(), 1u);

  // Importing and indexing b raises the generation, so the cached answer with a total of 1 is not
  // served again.
  store({{"b", "1. d4", "0-1", {}}});
  const auto after_import = ask(query, &cache);
  EXPECT_EQ(after_import["total"], 2);
  EXPECT_EQ(after_import["moves"].size(), 2u);

  // A membership change alters collection answers and raises the generation.
  query.collection = "col";
  // An unknown collection answers zero, not an error.
  EXPECT_EQ(ask(query, &cache)["total"], 0);
  exec("INSERT INTO collections VALUES('col','Mine',1);INSERT INTO memberships VALUES('col','b')");
  EXPECT_EQ(ask(query, &cache)["total"], 1);
  exec("DELETE FROM memberships");
  EXPECT_EQ(ask(query, &cache)["total"], 0);

  // The status members are read on every query, also from a cached answer.
  query.collection.clear();
  // Game a is pending again, so the total drops to 1 and `indexing` turns true. The answer
  // repeated from the cache matches in full.
  exec("UPDATE games SET revision=2 WHERE id='a'");
  const auto pending = ask(query, &cache);
  EXPECT_EQ(pending["indexing"], true);
  EXPECT_EQ(pending["total"], 1);
  EXPECT_EQ(ask(query, &cache), pending);
}

// A restore copies another database over the live one with SQLite's online backup, which keeps
// the generation of the copied database: the cache must still not answer from the old one.
TEST_F(ExplorerQueryTest, TheCacheIsEmptiedWhenTheDatabaseIsReplaced) {
  ExplorerAnswerCache cache;
  store({{"a", "1. e4", "1-0", {}}});
  const auto before = ask({}, &cache);
  ASSERT_EQ(before["total"], 1);

  // Another archive with a different game but the same generation.
  auto other = pellucor::archive_service::open_archive_database(dir_ / "other.sqlite3");
  ASSERT_TRUE(other);
  {
    auto locked = other->connection->lock();
    ASSERT_TRUE(locked);
    auto& source = locked->connection();
    pellucor::archive::Document document;
    document.format = "pellucor-game";
    document.version = 1;
    document.pgn = "[Result \"0-1\"]\n\n1. d4 0-1\n";
    // Game z is written straight into the games table with revision 1. It is then taken from the
    // indexing queue and indexed by hand, so the other archive ends up with an indexed d4 game.
    auto insert = source.prepare("INSERT INTO games VALUES('z',1,0,0,?1,'fp-z')");
    ASSERT_TRUE(insert && insert->bind(1, pellucor::archive::document_text(document)) &&
                insert->run());
    auto taken = pellucor::explorer::take_next_explorer_game(source);
    ASSERT_TRUE(taken && *taken);
    ASSERT_TRUE(pellucor::explorer::index_explorer_game(
        source, "z", 1, "fp-z", pellucor::explorer::parse_queued_game(**taken)));
    // The live database gets the other archive's generation. The query that follows fills the
    // cache under that generation, so only the replacement itself can tell the two databases
    // apart.
    auto generation = source.query_int("SELECT generation FROM explorer_state");
    ASSERT_TRUE(generation);
    exec("UPDATE explorer_state SET generation=" + std::to_string(*generation));
    const auto aligned = ask({}, &cache);
    ASSERT_EQ(aligned["generation"], *generation);
    // The backup copies the other archive over the live one, generation included.
    ASSERT_TRUE(pellucor::archive::backup_database(source, db()));
  }
  // The cache holds an entry for this query at an equal generation, yet the answer comes from the
  // copied database: game z and its move d4.
  const auto after = ask({}, &cache);
  EXPECT_EQ(after["total"], 1);
  EXPECT_EQ(ids(after), std::vector<std::string>{"z"});
  EXPECT_EQ(after["moves"][0]["san"], "d4");
}

}  // namespace
}  // namespace explorer_test
