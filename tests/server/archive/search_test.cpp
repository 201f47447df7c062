// Game search and retrieval against a real archive file: each of the nine filters, keyset
// paging, the limits, and single-game reads.
#include "archive/search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "ops_test_support.hpp"

namespace pellucor::test {
namespace {

using archive::Connection;
using archive::GamesQuery;

// Starts from a default GamesQuery and lets the given callable set its fields, so each case below
// is a single expression.
template <typename Set>
GamesQuery make_query(Set set) {
  GamesQuery query;
  set(query);
  return query;
}
using nlohmann::json;

// Imports five games with distinct White players. Only the first carries profile p1, and the third
// and fifth join collection c1; the filter cases rely on all of this.
class SearchTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    std::string pgn;
    pgn += knight_game("Magnus Carlsen", "Hikaru Nakamura", "2020.03.04", "1-0", 8,
                       "[TrainingProfileId \"p1\"]\n");
    pgn += knight_game("Hikaru Nakamura", "Magnus Carlsen", "2020.12.31", "1/2-1/2", 10);
    pgn += knight_game("Alireza Firouzja", "Magnus Carlsen", "2021.01.01", "0-1", 12);
    pgn += knight_game("Ding Liren", "Ian Nepomniachtchi", "2019.12.31", "1-0", 14);
    pgn += knight_game("Anna", "Bea", "2020.06.06", "*", 16);
    // ids_ keeps import order, so ids_[2] and ids_[4] are the third and fifth games of the text
    // above.
    ids_ = import_pgn(pgn)["ids"].get<std::vector<std::string>>();
    ASSERT_EQ(ids_.size(), 5u);
    query("INSERT INTO collections VALUES('c1','Club',1);INSERT INTO memberships VALUES('c1','" +
          ids_[2] + "'),('c1','" + ids_[4] + "')");
  }

  // Every search runs under the fixture's lock on its connection.
  std::expected<json, archive::ArchiveError> search(const GamesQuery& filter) {
    return locked([&](Connection& c) { return archive::search_games(c, filter); });
  }

  // The White players of the matching games, sorted.
  std::set<std::string> whites(const GamesQuery& filter) {
    // A failed search is reported here and yields an empty set, which then also fails the
    // comparison for that case. A set would merge duplicate names, but none of the five White
    // names repeat.
    auto answer = search(filter);
    EXPECT_TRUE(answer) << answer.error().message;
    std::set<std::string> names;
    if (answer) {
      for (const json& entry : (*answer)["games"]) names.insert(entry["metadata"]["White"]);
    }
    return names;
  }

  std::vector<std::string> ids_;
};

TEST_F(SearchTest, EachFilterSelectsItsGames) {
  // Any one game's ECO code serves, because the cases expect both opening filters to match all
  // five games. Its description must exceed four characters so that substr(1,4) takes a piece from
  // inside it, showing that a match need not start at the beginning.
  const std::string eco =
      query("SELECT json_extract(document,'$.metadata.ECO') FROM games LIMIT 1");
  const std::string description =
      query("SELECT description FROM eco_openings WHERE eco='" + eco + "'");
  ASSERT_FALSE(eco.empty());
  ASSERT_GT(description.size(), 4u);
  struct Case {
    const char* name;
    GamesQuery filter;
    std::set<std::string> expected;
  };
  const std::set<std::string> all = {"Magnus Carlsen", "Hikaru Nakamura", "Alireza Firouzja",
                                     "Ding Liren", "Anna"};
  const Case cases[] = {
      {"white, case and position ignored",
       make_query([](GamesQuery& q) { q.white = "GNUS"; }),
       {"Magnus Carlsen"}},
      {"black",
       make_query([](GamesQuery& q) { q.black = "carlsen"; }),
       {"Hikaru Nakamura", "Alireza Firouzja"}},
      {"date range of 2020",
       make_query([](GamesQuery& q) {
         // Both bounds are inclusive: 2020.12.31 is in, while 2019.12.31 and 2021.01.01, each one
         // day outside, are out.
         q.date_from = "2020.01.01";
         q.date_to = "2020.12.31";
       }),
       {"Magnus Carlsen", "Hikaru Nakamura", "Anna"}},
      {"date_from alone",
       make_query([](GamesQuery& q) { q.date_from = "2020.12.31"; }),
       {"Hikaru Nakamura", "Alireza Firouzja"}},
      {"result exact",
       make_query([](GamesQuery& q) { q.result = "1-0"; }),
       {"Magnus Carlsen", "Ding Liren"}},
      {"result draw", make_query([](GamesQuery& q) { q.result = "1/2-1/2"; }), {"Hikaru Nakamura"}},
      {"collection",
       make_query([](GamesQuery& q) { q.collection = "c1"; }),
       {"Alireza Firouzja", "Anna"}},
      {"unknown collection", make_query([](GamesQuery& q) { q.collection = "nope"; }), {}},
      {"opening by code", make_query([&](GamesQuery& q) { q.opening = eco; }), all},
      {"opening by description part",
       make_query([&](GamesQuery& q) { q.opening = description.substr(1, 4); }), all},
      {"opening that matches nothing", make_query([](GamesQuery& q) { q.opening = "zzzz"; }), {}},
      {"profile", make_query([](GamesQuery& q) { q.profile = "p1"; }), {"Magnus Carlsen"}},
      {"combined",
       make_query([](GamesQuery& q) {
         // Filters combine: Carlsen is Black in two games, but only Firouzja's ends 0-1.
         q.black = "Carlsen";
         q.result = "0-1";
       }),
       {"Alireza Firouzja"}},
      {"no filter", {}, all},
  };
  for (const Case& c : cases) EXPECT_EQ(whites(c.filter), c.expected) << c.name;
}

// Listing entries carry metadata but not the game document, and a freshly imported game has no
// record yet.
TEST_F(SearchTest, EntriesCarryMetadataButNoDocument) {
  auto answer = search(make_query([](GamesQuery& q) { q.limit = 1; }));
  ASSERT_TRUE(answer);
  const json& entry = (*answer)["games"][0];
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted by default, so the keys come out in alphabetical order
  // and the vector compares exactly.
  for (const auto& item : entry.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "has_record", "id", "metadata",
                                            "revision", "updated_at"}));
  EXPECT_EQ(entry["has_record"], false);
  EXPECT_EQ(entry["revision"], 1);
  EXPECT_TRUE(entry["metadata"].contains("Opening"));
}

// Pages are ordered by id, so the ids seen across all pages must equal the sorted import ids, each
// seen once. With 5 games, limit 2 gives pages of 2, 2 and 1, and limit 4 gives 4 and 1.
TEST_F(SearchTest, KeysetPagingWalksEveryGameOnce) {
  std::vector<std::string> sorted = ids_;
  std::sort(sorted.begin(), sorted.end());
  struct Case {
    std::uint32_t limit;
    std::vector<std::size_t> pages;
  };
  // With limit 5 on 5 games, the single full page already has a null next, so a full last page is
  // not followed by an empty one.
  const Case cases[] = {{2, {2, 2, 1}}, {5, {5}}, {4, {4, 1}}, {1, {1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    std::string after;
    for (std::size_t page = 0; page < c.pages.size(); ++page) {
      auto answer = search(make_query([&](GamesQuery& q) {
        q.after = after;
        q.limit = c.limit;
      }));
      ASSERT_TRUE(answer);
      ASSERT_EQ((*answer)["games"].size(), c.pages[page]) << c.limit;
      for (const json& entry : (*answer)["games"]) seen.push_back(entry["id"]);
      const bool last = page + 1 == c.pages.size();
      if (last) {
        EXPECT_TRUE((*answer)["next"].is_null()) << c.limit;
      } else {
        // next is the id of the page's last game, and feeding it back as after starts the
        // following page just past it.
        ASSERT_EQ((*answer)["next"], seen.back());
        after = seen.back();
      }
    }
    EXPECT_EQ(seen, sorted) << c.limit;
  }
}

TEST_F(SearchTest, LimitsAreRefusedWithTheirText) {
  // Text filters accept 256 characters and refuse 257, and the limit accepts 100 and refuses 101.
  const std::string at_limit(256, 'a');
  const std::string over_limit(257, 'a');
  EXPECT_TRUE(search(make_query([](GamesQuery& q) { q.limit = 100; })));
  // The default limit of an empty query covers all five games.
  auto default_page = search({});
  ASSERT_TRUE(default_page);
  EXPECT_EQ((*default_page)["games"].size(), 5u);
  const GamesQuery refused[] = {make_query([](GamesQuery& q) { q.limit = 101; }),
                                make_query([&](GamesQuery& q) { q.white = over_limit; }),
                                make_query([&](GamesQuery& q) { q.black = over_limit; }),
                                make_query([&](GamesQuery& q) { q.opening = over_limit; }),
                                make_query([&](GamesQuery& q) { q.profile = over_limit; })};
  for (const GamesQuery& filter : refused) {
    auto answer = search(filter);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, errors::Code::invalid_request);
    EXPECT_EQ(answer.error().message, archive::kInvalidSearchFilter);
  }
  // The result filter has no such length check, so 257 characters are accepted.
  for (const GamesQuery& filter : {make_query([&](GamesQuery& q) { q.white = at_limit; }),
                                   make_query([&](GamesQuery& q) { q.black = at_limit; }),
                                   make_query([&](GamesQuery& q) { q.opening = at_limit; }),
                                   make_query([&](GamesQuery& q) { q.profile = at_limit; }),
                                   make_query([&](GamesQuery& q) { q.result = over_limit; })}) {
    EXPECT_TRUE(search(filter));
  }
}

TEST_F(SearchTest, GetAndRequireGame) {
  // get_game keeps a failed read apart from an absent game: a missing id is a success holding an
  // empty optional. require_game turns that absence into not_found.
  auto game = locked([&](Connection& c) { return archive::get_game(c, ids_[0]); });
  ASSERT_TRUE(game && *game);
  EXPECT_EQ((*game)->id, ids_[0]);
  EXPECT_TRUE((*game)->document.pgn.find("Nf3") != std::string::npos);
  auto missing = locked([&](Connection& c) { return archive::get_game(c, "missing"); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto required = locked([&](Connection& c) { return archive::require_game(c, "missing"); });
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().code, errors::Code::not_found);
  EXPECT_EQ(required.error().message, "Archive resource not found");
}

TEST_F(SearchTest, AnUndecodableGameFailsThePage) {
  // Replacing one game's moves blob with a single zero byte makes the whole page fail with the
  // generic archive error; the search does not skip that game.
  query("UPDATE game_payloads SET moves=x'00' WHERE game_id='" + ids_[1] + "'");
  auto answer = search({});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), archive::archive_failed());
}

}  // namespace
}  // namespace pellucor::test
