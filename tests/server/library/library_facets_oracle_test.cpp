// The library's facets and counts against plain SQL: on an archive of a few thousand real games,
// whose cards are then given categories, favourites, profiles and summary values of every kind
// the card expressions treat specially (placeholders, blanks, lower case, numbers, objects,
// escapes, repeated and escaped member names, JSON with blanks), the answers of the library
// query equal those of one straightforward statement per facet and per count.
#include <gtest/gtest.h>

// g++ 12 at -O3 reports false overlaps in chains of string temporaries.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/handle.hpp"
#include "archive/import.hpp"
#include "archive_service/read_models.hpp"
#include "library/facets.hpp"
#include "library/query.hpp"
#include "library/schema.hpp"
#include "pgn/builder.hpp"
#include "pgn/reader.hpp"
#include "support/temp_dir.hpp"

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using archive::Connection;
using library::LibraryQuery;
using nlohmann::json;

constexpr std::size_t kImportBatch = 1000;

// Each game of at least four half-moves in `path`, as its normalised text and as a copy played
// at another site in another round (the corpus repeats its players, so the copies double the
// cards without making them alike).
void collect_games(const fs::path& path, std::set<std::string>& games) {
  auto reader = pgn::PgnReader::open_file(path.string());
  ASSERT_TRUE(reader) << path;
  while (true) {
    auto item = pgn::stream_pgn_games(*reader);
    if (auto* game = std::get_if<pgn::ParsedGame>(&item)) {
      if (game->plies < archive::kMinImportPlies) continue;
      games.insert(game->pgn + "\n\n");
      pgn::TagMap tags = game->tags;
      tags["Round"] = "copy";
      tags["Site"] = tags["Site"] + " II";
      const auto movetext = game->pgn.find("\n\n");
      games.insert(pgn::write_tag_pairs(tags) + "\n\n" +
                   (movetext == std::string::npos ? game->pgn : game->pgn.substr(movetext + 2)) +
                   "\n\n");
    } else if (!std::holds_alternative<pgn::RefusedPgnGame>(item)) {
      return;
    }
  }
}

// Card edits by rowid class, so every kind of value occurs many times and in every category.
// The values are what a game document's record or a later card version may hold.
const char* const kCardEdits[] = {
    "UPDATE library_cards SET category='mine' WHERE rowid%7=1",
    "UPDATE library_cards SET category='training',profile='p'||(rowid%3),summary=json_set(summary,"
    "'$.trainingProfileName','Coach '||(rowid%5)) WHERE rowid%7=2",
    "UPDATE library_cards SET category='puzzles' WHERE rowid%7=3",
    "UPDATE library_cards SET category='observed' WHERE rowid%7=4",
    "UPDATE library_cards SET favorite=1 WHERE rowid%5=0",
    "UPDATE library_cards SET white='' WHERE rowid%29=0",
    "UPDATE library_cards SET black='Unknown' WHERE rowid%31=0",
    "UPDATE library_cards SET summary=json_set(summary,'$.source','?') WHERE rowid%11=0",
    "UPDATE library_cards SET summary=json_set(summary,'$.source','  Lichess  ') WHERE rowid%11=1",
    "UPDATE library_cards SET summary=json_set(summary,'$.source',42) WHERE rowid%11=2",
    "UPDATE library_cards SET summary=json_set(summary,'$.source',json('{\"a\":[1,2]}')) WHERE "
    "rowid%11=3",
    "UPDATE library_cards SET summary=json_set(summary,'$.source','Zurich \"Cup\"') WHERE "
    "rowid%11=4",
    "UPDATE library_cards SET summary=json_set(summary,'$.playedAt','?\?\?\?.?\?.?\?','$.eco',' "
    "b2'||"
    "(rowid%10)||' ') WHERE rowid%11=5",
    "UPDATE library_cards SET summary=json_set(summary,'$.eco','?','$.playedAt','2024.01.05') "
    "WHERE rowid%11=6",
    "UPDATE library_cards SET summary=json_set(summary,'$.eco','-','$.venue','-','$.source','') "
    "WHERE rowid%11=7",
    "UPDATE library_cards SET summary=json_set(summary,'$.eco','zz9','$.playedAt',' 2023-06-15 ',"
    "'$.source',char(9)||'Tab') WHERE rowid%11=8",
    "UPDATE library_cards SET summary=json_remove(json_set(summary,'$.source',NULL,'$.venue',NULL,"
    "'$.eco',NULL),'$.playedAt') WHERE rowid%11=9",
    "UPDATE library_cards SET summary=json_set(summary,'$.eco','é2'||(rowid%3),'$.venue','Genève',"
    "'$.playedAt',1999) WHERE rowid%11=10 AND rowid%2=0",
    "UPDATE library_cards SET summary=json_set(summary,'$.eco',true,'$.venue',2.5) WHERE "
    "rowid%11=10 AND rowid%2=1",
    // Valid JSON with blanks between its tokens.
    "UPDATE library_cards SET summary=' '||replace(replace(summary,',\"',' ,\n\"'),'\":','\" :"
    "\t')||'\r\n' WHERE rowid%13=0 AND json_valid(' '||replace(replace(summary,',\"',' ,\n\"'),"
    "'\":','\" :\t')||'\r\n')",
    "UPDATE library_cards SET moves=rowid%4 WHERE rowid%37=0",
    // A repeated member (SQLite reads the first) and an escaped member name. The listing refuses
    // such summaries, so these cards are made the oldest, below every page the queries read.
    "UPDATE library_cards SET updated=0,summary='{\"eco\":\"C00\",\"source\":\"First\",'||"
    "substr(summary,2) WHERE rowid%17=0 AND substr(summary,1,1)='{'",
    "UPDATE library_cards SET updated=0,summary='{\"\\u0065co\":\"A00\",'||substr(summary,2) "
    "WHERE rowid%19=0 AND substr(summary,1,1)='{'",
    // Deep nesting in a member no facet reads.
    "UPDATE library_cards SET summary=json_set(summary,'$.ratingBefore',json(replace(hex(zeroblob("
    "100)),'00','[')||'1'||replace(hex(zeroblob(100)),'00',']'))) WHERE rowid%23=0",
};

class LibraryFacetsOracle : public ::testing::Test {
 protected:
  template <typename Work>
  static auto with_connection(Work&& work) {
    auto lock = handle_->connection->lock();
    EXPECT_TRUE(lock);
    return work(lock->connection());
  }

  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    auto opened = archive_service::open_archive_database(dir_->path() / "archive.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    handle_ = new archive::ArchiveHandle(std::move(*opened));

    const fs::path data(PELLUCOR_TEST_DATA);
    std::set<std::string> games;
    for (const auto& entry : fs::recursive_directory_iterator(data / "pgn")) {
      if (entry.is_regular_file() && entry.path().extension() == ".pgn") {
        collect_games(entry.path(), games);
      }
    }
    collect_games(data / "7z/src/games/flohr.pgn", games);
    ASSERT_GT(games.size(), 2000u);

    const std::vector<std::string> texts(games.begin(), games.end());
    for (std::size_t first = 0; first < texts.size(); first += kImportBatch) {
      std::string batch;
      for (std::size_t i = first; i < std::min(texts.size(), first + kImportBatch); ++i) {
        batch += texts[i];
      }
      auto prepared = archive::prepare_pgn_games(batch, archive_service::archive_read_models());
      ASSERT_TRUE(prepared) << prepared.error().message;
      auto imported = with_connection([&](Connection& c) {
        return archive::commit_import(c, *prepared, std::nullopt,
                                      archive_service::archive_read_models());
      });
      ASSERT_TRUE(imported) << imported.error().message;
    }
    // Cards are built at the first query; the edits then change them in place.
    auto built = with_connection([](Connection& c) { return library::query_library(c, {}); });
    ASSERT_TRUE(built) << built.error().message;
    for (const char* edit : kCardEdits) {
      auto done = with_connection([edit](Connection& c) { return c.execute(edit); });
      ASSERT_TRUE(done) << edit << ": " << done.error().message;
    }
  }
  static void TearDownTestSuite() {
    delete handle_;
    handle_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Every row of `sql` (with `category` bound as ?1 when given) as an array of its columns'
  // texts, or of the first column's text alone when `single` is set.
  static json rows(const std::string& sql, std::optional<std::string> category = std::nullopt,
                   bool single = true) {
    return with_connection([&](Connection& c) {
      json out = json::array();
      auto statement = c.prepare(sql);
      EXPECT_TRUE(statement) << sql;
      if (!statement) return out;
      if (category) {
        EXPECT_TRUE(statement->bind(1, *category));
      }
      while (true) {
        auto more = statement->step();
        EXPECT_TRUE(more) << sql;
        if (!more || !*more) break;
        if (single) {
          out.push_back(statement->column_text(0));
        } else {
          out.push_back(json::array({statement->column_text(0), statement->column_text(1)}));
        }
      }
      return out;
    });
  }

  // The facet choices as one plain statement per facet computes them.
  static json oracle_choices(const std::string& category) {
    std::string scope = "1";
    std::optional<std::string> bound;
    if (category == "favorites") {
      scope = "favorite=1";
    } else if (!category.empty()) {
      scope = "category=?1";
      bound = category;
    }
    json counts = json::object();
    counts["all"] = with_connection([](Connection& c) {
                      return c.query_int("SELECT count(*) FROM library_cards");
                    }).value();
    for (const json& row :
         rows("SELECT category,count(*) FROM library_cards GROUP BY category", {}, false)) {
      counts[row[0].get<std::string>()] = std::stoll(row[1].get<std::string>());
    }
    counts["favorites"] =
        with_connection([](Connection& c) {
          return c.query_int("SELECT count(*) FROM library_cards WHERE favorite=1");
        }).value();

    const std::string source = "(" + std::string(library::kSourceExpression) + ")";
    const std::string date = "(" + std::string(library::kDateExpression) + ")";
    const std::string eco = "(" + std::string(library::kEcoExpression) + ")";
    const std::string name = "(" + std::string(library::kOpeningNameExpression) + ")";
    json openings = json::array();
    for (const json& row :
         rows("SELECT DISTINCT " + eco + "," + name + " FROM library_cards WHERE " + scope +
                  " AND (" + eco + "<>'' OR " + name + "<>'') ORDER BY 1,2",
              bound, false)) {
      openings.push_back(json{{"eco", row[0]}, {"opening", row[1]}});
    }
    json choices = json::object();
    choices["counts"] = counts;
    choices["players"] =
        rows("SELECT white FROM library_cards WHERE " + scope +
                 " UNION SELECT black FROM library_cards WHERE " + scope + " ORDER BY 1",
             bound);
    choices["profiles"] = rows(
        "SELECT profile,max(json_extract(summary,'$.trainingProfileName')) FROM library_cards "
        "WHERE profile<>'' GROUP BY profile ORDER BY 2,1",
        {}, false);
    choices["sources"] = rows("SELECT DISTINCT " + source + " AS value FROM library_cards WHERE " +
                                  scope + " AND " + source + "<>'' ORDER BY value ASC",
                              bound);
    choices["dates"] = rows("SELECT DISTINCT " + date + " AS value FROM library_cards WHERE " +
                                scope + " AND " + date + "<>'' ORDER BY value DESC",
                            bound);
    choices["openings"] = openings;
    return choices;
  }

  static test::TempDir* dir_;
  static archive::ArchiveHandle* handle_;
};

test::TempDir* LibraryFacetsOracle::dir_ = nullptr;
archive::ArchiveHandle* LibraryFacetsOracle::handle_ = nullptr;

TEST_F(LibraryFacetsOracle, TheEditsReachEveryKindOfCard) {
  // Guards the fixture itself: the facets below are only as strong as this variety.
  const json facets = oracle_choices("");
  EXPECT_GT(facets["counts"]["all"].get<int>(), 2000);
  EXPECT_GT(facets["players"].size(), 500u);
  EXPECT_GT(facets["openings"].size(), 100u);
  for (const char* source :
       {"Lichess", "42", R"({"a":[1,2]})", "Zurich \"Cup\"", "\tTab", "First", "Genève"}) {
    EXPECT_TRUE(std::find(facets["sources"].begin(), facets["sources"].end(), source) !=
                facets["sources"].end())
        << source;
  }
  EXPECT_TRUE(std::find(facets["openings"].begin(), facets["openings"].end(),
                        json{{"eco", "ZZ9"}, {"opening", ""}}) != facets["openings"].end());
}

TEST_F(LibraryFacetsOracle, FacetsEqualOneStatementPerFacetInEveryScope) {
  // The facets of every card are read from the indexes unless a placeholder code has a name;
  // with such a name they come from the pass over the cards, like those of a category.
  for (const bool placeholder_named : {false, true}) {
    SCOPED_TRACE(placeholder_named);
    if (placeholder_named) {
      ASSERT_TRUE(with_connection([](Connection& c) {
        return c.execute("INSERT INTO eco_openings VALUES('-','Named placeholder')");
      }));
    }
    for (const std::string category :
         {"", "favorites", "imported", "mine", "training", "puzzles", "observed", "none"}) {
      SCOPED_TRACE(category);
      const json expected = oracle_choices(category);
      // Computed afresh: the cache is emptied, and the computation rolled back.
      auto computed = with_connection([&](Connection& c) {
        auto transaction = archive::Transaction::begin(c);
        EXPECT_TRUE(transaction);
        EXPECT_TRUE(c.execute("DELETE FROM library_query_cache"));
        return library::library_filter_choices(
            c, library::cache_key_text({std::string(library::kFacetKeyKind), category}), category);
      });
      ASSERT_TRUE(computed) << computed.error().message;
      for (const char* member : {"counts", "players", "profiles", "sources", "dates", "openings"}) {
        EXPECT_EQ((*computed)[member], expected[member]) << member;
      }
      EXPECT_EQ(computed->size(), 6u);
    }
  }
  ASSERT_TRUE(with_connection(
      [](Connection& c) { return c.execute("DELETE FROM eco_openings WHERE eco='-'"); }));
}

TEST_F(LibraryFacetsOracle, QueryTotalsPagesAndFacetsEqualPlainStatements) {
  const std::string source = "(" + std::string(library::kSourceExpression) + ")";
  const std::string date = "(" + std::string(library::kDateExpression) + ")";
  const std::string eco = "upper(json_extract(summary,'$.eco'))";
  const std::string name = "(" + std::string(library::kOpeningNameExpression) + ")";
  struct Case {
    const char* name;
    LibraryQuery query;
    std::string condition;  // the same selection written plainly, values inline
  };
  auto query = [](auto set) {
    LibraryQuery q;
    set(q);
    return q;
  };
  const Case cases[] = {
      {"no filter", {}, "1"},
      {"category", query([](LibraryQuery& q) { q.category = "mine"; }), "category='mine'"},
      {"favorites", query([](LibraryQuery& q) { q.category = "favorites"; }), "favorite=1"},
      {"player", query([](LibraryQuery& q) { q.player = "Flohr, Salo"; }),
       "(white='Flohr, Salo' OR black='Flohr, Salo')"},
      {"player in a category", query([](LibraryQuery& q) {
         q.player = "Flohr, Salo";
         q.category = "training";
       }),
       "(white='Flohr, Salo' OR black='Flohr, Salo') AND category='training'"},
      {"eco prefix", query([](LibraryQuery& q) { q.eco = " b2"; }), "substr(" + eco + ",1,2)='B2'"},
      {"source placeholder", query([](LibraryQuery& q) { q.source = "?"; }), source + "=''"},
      {"date with dots", query([](LibraryQuery& q) { q.date = "2024.01.05"; }),
       date + "='2024-01-05'"},
      {"short games", query([](LibraryQuery& q) { q.special = "short-games"; }), "moves<4"},
      // Counted in the facets' own pass over the cards.
      {"search", query([](LibraryQuery& q) { q.search = " FLOHR "; }), "instr(search,'flohr')>0"},
      {"opening name in a category", query([](LibraryQuery& q) {
         q.opening = "Indian";
         q.category = "mine";
       }),
       "category='mine' AND instr(lower(" + name + "),'indian')>0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = with_connection([&](Connection& conn) {
      EXPECT_TRUE(conn.execute("DELETE FROM library_query_cache"));
      return library::query_library(conn, c.query);
    });
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string total =
        rows("SELECT count(*) FROM library_cards WHERE " + c.condition).at(0).get<std::string>();
    EXPECT_EQ((*answer)["total"].dump(), total);
    EXPECT_GT((*answer)["total"].get<int>(), 0);
    const json ids = rows("SELECT id FROM library_cards WHERE " + c.condition +
                          " ORDER BY updated DESC,id LIMIT 10");
    json listed = json::array();
    for (const json& card : (*answer)["games"]) listed.push_back(card["id"]);
    EXPECT_EQ(listed, ids);
    const std::string category = c.query.category == "all" ? "" : c.query.category;
    const json expected = oracle_choices(category);
    for (const char* member : {"counts", "players", "profiles", "sources", "dates", "openings"}) {
      EXPECT_EQ((*answer)[member], expected[member]) << member;
    }
  }
}

}  // namespace
}  // namespace pellucor
