// Game import against a real archive file: duplicates by fingerprint, discarded short games,
// collections, runs carried by documents, and values at the JSON depth limit.
#include "archive/import.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <set>

#include "archive/analysis_runs.hpp"
#include "archive/records.hpp"
#include "archive/search.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "json/json.hpp"
#include "library/read_model.hpp"
#include "ops_test_support.hpp"
#include "pgn/reader.hpp"

namespace pellucor::test {
namespace {

using archive::Connection;
using archive::Document;
using nlohmann::json;

archive::Run import_run_of(const std::string& id, const std::string& engine,
                           std::uint64_t revision = 1) {
  return archive::Run{id, revision, 1700000000000, json{{"engine_name", engine}},
                      json{{"game_analysis", json::array({1, 2})}}};
}

class ImportTest : public ArchiveFixture {
 protected:
  // Preparation runs first and outside the connection lock, so a refused request returns its error
  // without ever locking; only a prepared batch reaches commit_import, with the optional
  // collection id passed through unchanged.
  std::expected<json, archive::ArchiveError> import_documents(
      std::vector<Document> documents, const std::optional<std::string>& collection = {}) {
    auto prepared =
        archive::prepare_import(std::move(documents), archive_service::archive_read_models());
    if (!prepared) return std::unexpected(prepared.error());
    return locked([&](Connection& c) {
      return archive::commit_import(c, *prepared, collection,
                                    archive_service::archive_read_models());
    });
  }
  // Answers with text because query returns a string. The table name is concatenated unquoted, so
  // only fixed table names belong here.
  std::string count(const std::string& table) { return query("SELECT count(*) FROM " + table); }
};

// Because the second import of the same text reuses the first import's ids, a game's id follows
// from its content and not from when it was inserted.
TEST_F(ImportTest, SamePgnTwiceGivesSameIdsAsDuplicates) {
  const std::string pgn = read_file(test_data("pgn/npm/chess.js-benchmark.pgn"));
  const json first = import_pgn(pgn);
  ASSERT_EQ(first["imported"], 100);
  EXPECT_EQ(first["duplicates"], 0);
  EXPECT_EQ(first["discarded"], 0);
  const json second = import_pgn(pgn);
  EXPECT_EQ(second["imported"], 0);
  EXPECT_EQ(second["duplicates"], 100);
  EXPECT_EQ(second["ids"], first["ids"]);
  // One card per game and an empty dirty list show that the commit wrote every card itself instead
  // of leaving them for a later refresh.
  EXPECT_EQ(count("games"), "100");
  EXPECT_EQ(count("library_cards"), "100");
  EXPECT_EQ(count("library_dirty"), "0");
  // Fixed member order of the answer.
  EXPECT_EQ(json::object({{"imported", 0}}).dump(), R"({"imported":0})");
  // The answer's members come out in sorted key order, as the first check shows for any object.
  // That is why discarded, duplicates and ids precede imported here.
  EXPECT_TRUE(second.dump().starts_with(R"({"discarded":0,"duplicates":100,"ids":[)"));
}

// The commits raise the connection's page cache for the imports that follow; once they have
// stopped, the memory release gives it up and frees the cached pages. A size that other work has
// set since is that work's own and stays.
TEST_F(ImportTest, TheMemoryReleaseGivesUpTheImportsPageCache) {
  // Reads the current size under the lock. value_or(0) turns a failed query into a failed
  // expectation rather than an exception.
  auto cache_size = [&] {
    return locked([](Connection& c) { return c.query_int("PRAGMA cache_size").value_or(0); });
  };
  auto cached_bytes = [&] {
    return locked([](Connection& c) {
      int used = 0;
      int highest = 0;
      // SQLITE_DBSTATUS_CACHE_USED reports the heap bytes held by this connection's page cache.
      // Only the current value is used; the high-water slot is ignored.
      sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
      return used;
    });
  };
  ASSERT_EQ(import_pgn(read_file(test_data("pgn/npm/chess.js-benchmark.pgn")))["imported"], 100);
  // A negative cache_size counts kibibytes in SQLite, so after the import the connection keeps a
  // 32 MiB page cache.
  EXPECT_EQ(cache_size(), -32768);
  const int after_import = cached_bytes();
  handle_->connection->release_memory();
  // -2000 is SQLite's default size, so the release has put the connection back to it.
  EXPECT_EQ(cache_size(), -2000);
  // Most cached pages must be freed, leaving under a quarter of the bytes held right after the
  // import. The streamed value shows that baseline if the check fails.
  EXPECT_LT(cached_bytes(), after_import / 4) << after_import;

  // A size set after the import belongs to that other work, so the second release must leave
  // -16384 in place.
  ASSERT_TRUE(locked([](Connection& c) { return c.execute("PRAGMA cache_size=-16384"); }));
  handle_->connection->release_memory();
  EXPECT_EQ(cache_size(), -16384);
}

TEST_F(ImportTest, IdenticalGamesInOneRequestStoreOnce) {
  const std::string game = knight_game("Ann", "Bob", "2020.01.01", "1-0");
  // Concatenating the same PGN twice puts two identical games into one request.
  const json answer = import_pgn(game + game);
  EXPECT_EQ(answer["imported"], 1);
  EXPECT_EQ(answer["duplicates"], 1);
  ASSERT_EQ(answer["ids"].size(), 2u);
  // The second copy is answered with the id of the copy stored just before it.
  EXPECT_EQ(answer["ids"][0], answer["ids"][1]);
  const std::string id = answer["ids"][0];
  EXPECT_EQ(id.size(), 32u);
  // Together with the size check, this requires an id of exactly 32 lowercase hex characters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Revision 1 and created_at equal to updated_at show that the duplicate did not touch the stored
  // row.
  EXPECT_EQ(query("SELECT revision,created_at=updated_at FROM games"), "1|1");
}

TEST_F(ImportTest, GamesUnderFourPliesAreDiscarded) {
  struct Case {
    int plies;
    bool kept;
  };
  // The cases sit on both sides of the four-ply threshold, and their order is mixed so that the
  // kept games are not simply a prefix of the request.
  const Case cases[] = {{3, false}, {4, true}, {1, false}, {9, true}};
  std::string pgn;
  for (const Case& c : cases) {
    // The White tag carries the ply count, so the stored names reveal which games survived; the
    // expected "P4,P9" below relies on this.
    pgn += knight_game(numbered("P", c.plies), "Q", "?", "*", c.plies);
  }
  const json answer = import_pgn(pgn);
  EXPECT_EQ(answer["imported"], 2);
  EXPECT_EQ(answer["discarded"], 2);
  EXPECT_EQ(
      query("SELECT group_concat(json_extract(document,'$.metadata.White'),',') FROM "
            "(SELECT document FROM games ORDER BY json_extract(document,'$.metadata.White'))"),
      "P4,P9");

  // Nothing left to store: the commit still answers, with every game discarded.
  const json none =
      import_pgn(knight_game("A", "B", "?", "*", 3) + knight_game("C", "D", "?", "*", 2));
  // Even with nothing stored the answer keeps all four members, with an empty ids array.
  EXPECT_EQ(none, json::parse(R"({"discarded":2,"duplicates":0,"ids":[],"imported":0})"));
}

TEST_F(ImportTest, DocumentCountLimits) {
  // An empty request is refused already at preparation, as invalid_request.
  auto zero = archive::prepare_import({}, archive_service::archive_read_models());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, archive::kImportRequiresGames);
  EXPECT_EQ(zero.error().code, errors::Code::invalid_request);
  std::vector<Document> many;
  // Distinct White names make the 1001 games distinct, so only their count can cause the refusal.
  for (int i = 0; i < 1001; ++i) {
    many.push_back(document_of(knight_game(numbered("W", i), "B", "?", "*")));
  }
  auto too_many = archive::prepare_import(many, archive_service::archive_read_models());
  ASSERT_FALSE(too_many);
  // Too many documents give the same message as none at all.
  EXPECT_EQ(too_many.error().message, archive::kImportRequiresGames);
  // Removing one leaves exactly 1000, the largest count accepted, and each of them imports as a
  // new game.
  many.pop_back();
  auto thousand = import_documents(std::move(many));
  ASSERT_TRUE(thousand) << thousand.error().message;
  EXPECT_EQ((*thousand)["imported"], 1000);
}

TEST_F(ImportTest, UnknownCollectionIsRefusedBeforeAnythingIsStored) {
  const std::string pgn = knight_game("Ann", "Bob", "?", "*");
  // The first game is stored on its own beforehand, so the final count of 1 shows that the refused
  // request stored nothing, not even its new Cid–Dan game.
  import_pgn(pgn);
  auto prepared = archive::prepare_pgn_games(pgn + knight_game("Cid", "Dan", "?", "*"),
                                             archive_service::archive_read_models());
  // Preparation does not look up collections, so the unknown id is noticed only at commit.
  ASSERT_TRUE(prepared);
  auto answer = locked([&](Connection& c) {
    return archive::commit_import(c, *prepared, std::string("no-such-collection"),
                                  archive_service::archive_read_models());
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), archive::not_found());
  EXPECT_EQ(count("games"), "1");
}

TEST_F(ImportTest, CollectionRevisionRisesOncePerNewMember) {
  // The collection is inserted straight into the table at revision 1.
  query("INSERT INTO collections VALUES('c1','Club',1)");
  const std::string first = knight_game("Ann", "Bob", "?", "*");
  const std::string second = knight_game("Cid", "Dan", "?", "*");
  const std::string cache_before = query("SELECT revision FROM library_cache_state");
  json answer = import_pgn(first + second, std::string("c1"));
  // Two new members raise the revision from 1 to 3, one step per member.
  EXPECT_EQ(query("SELECT revision FROM collections WHERE id='c1'"), "3");
  EXPECT_EQ(query("SELECT count(*) FROM memberships WHERE collection_id='c1'"), "2");
  // The library cache state revision also rises, which is how cached library queries learn that
  // memberships changed.
  EXPECT_GT(std::stoi(query("SELECT revision FROM library_cache_state")), std::stoi(cache_before));
  // Already members: no change; one new game: one step.
  answer = import_pgn(first + second + knight_game("Eve", "Fay", "?", "*"), std::string("c1"));
  EXPECT_EQ(answer["duplicates"], 2);
  EXPECT_EQ(query("SELECT revision FROM collections WHERE id='c1'"), "4");
}

TEST_F(ImportTest, DocumentsBringTheirRunsAndDuplicatesGainNewOnes) {
  const std::string pgn = knight_game("Ann", "Bob", "?", "*");
  Document first = document_of(pgn);
  // The document brings run r1 at revision 1 along with the game.
  first.analysis_runs = {import_run_of("r1", "Stockfish")};
  auto stored = import_documents({first});
  ASSERT_TRUE(stored) << stored.error().message;
  const std::string id = (*stored)["ids"][0];
  EXPECT_EQ(query("SELECT id||':'||revision FROM analysis_runs WHERE game_id='" + id + "'"),
            "r1:1");
  // The stored document never carries runs.
  EXPECT_EQ(query("SELECT json_type(document,'$.analysis_runs') IS NULL FROM games"), "1");

  // The same game again with the same run and a new one: a duplicate that gains r2.
  Document again = document_of(pgn);
  // r1 comes again with revision 7 but identical results. As checked below, it keeps its stored
  // revision 1, while r2 is added to the duplicate game.
  again.analysis_runs = {import_run_of("r1", "Stockfish", 7), import_run_of("r2", "Ethereal")};
  auto duplicate = import_documents({again});
  ASSERT_TRUE(duplicate) << duplicate.error().message;
  EXPECT_EQ((*duplicate)["duplicates"], 1);
  EXPECT_EQ(query("SELECT group_concat(id||':'||revision) FROM (SELECT id,revision FROM "
                  "analysis_runs ORDER BY id)"),
            "r1:1,r2:1");

  // A stored run id with other results fails the whole import.
  Document conflicting = document_of(pgn);
  // Same run id, different engine name: the stored results differ, so this is a conflict.
  conflicting.analysis_runs = {import_run_of("r1", "Other engine")};
  Document fresh = document_of(knight_game("New", "Game", "?", "*"));
  // The fresh game is listed first, yet the conflict refuses the whole request, and the count
  // below shows the fresh game was not stored either.
  auto refused = import_documents({fresh, conflicting});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, errors::Code::conflict);
  EXPECT_EQ(refused.error().message, archive::kRunIdHasDifferentResults);
  EXPECT_EQ(count("games"), "1");
}

TEST_F(ImportTest, MetadataKeepsItsValuesAndGainsPgnTags) {
  Document document = document_of(knight_game("Pgn White", "Pgn Black", "2021.02.03", "*"));
  // The document's own metadata value for White wins over the PGN tag. Black and Date, absent from
  // the metadata, are filled from the PGN tags.
  document.metadata["White"] = "Metadata White";
  auto answer = import_documents({document});
  ASSERT_TRUE(answer) << answer.error().message;
  auto game = locked([&](Connection& c) {
    return archive::require_game(c, (*answer)["ids"][0].get<std::string>());
  });
  ASSERT_TRUE(game);
  EXPECT_EQ(game->document.metadata["White"], "Metadata White");
  EXPECT_EQ(game->document.metadata["Black"], "Pgn Black");
  EXPECT_EQ(game->document.metadata["Date"], "2021.02.03");
}

// The deepest values the archive accepts on their own (a record, a run's metadata and payload at
// the reader's limit) still read back from the stored game and still re-import inside an import
// envelope, which adds its own levels above them.
json nested(int levels, json innermost) {
  // Wraps innermost in `levels` one-element arrays, so nested(2, 1) is [[1]] and nested(0, x)
  // returns x unchanged.
  json value = std::move(innermost);
  for (int i = 0; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}

// The record's "deep" holds record_levels - 1 arrays (the wrappers plus the innermost empty one),
// and the payload's "deep" holds payload_levels - 1 arrays around a number. Counting the enclosing
// record or payload object, each value reaches the requested number of levels.
std::string deep_document_text(int record_levels, int payload_levels) {
  json record = {{"id", "browser-1"},
                 {"json", R"({"board":"start","history":[]})"},
                 {"deep", nested(record_levels - 2, json::array())}};
  json payload = {{"game_analysis", json::array()}, {"deep", nested(payload_levels - 1, 1)}};
  json run = {{"id", "deep"},
              {"revision", 1},
              {"created_at", 5},
              {"metadata", {{"engine_name", "Stockfish"}}},
              {"payload", payload}};
  json document = {{"format", archive::kGameFormat},
                   {"version", 1},
                   {"record", record},
                   {"pgn", knight_game("Deep", "Values", "?", "*")},
                   {"analysis_runs", json::array({run})},
                   {"metadata", json::object()}};
  // The envelope adds its own levels, a top object and a documents array, above the document.
  return json::object({{"documents", json::array({document})}}).dump();
}

std::expected<Document, std::string> read_import_envelope(const std::string& text) {
  pellucor::json::ReadOptions options;
  // extra_depth receives the JSON pointer of each container. Under a document it asks
  // document_extra_depth, passing the document's pointer (for "/documents/0/record/deep" that is
  // "/documents/0") along with the full one. Everywhere else it returns 0, so the plain limit
  // holds there.
  options.extra_depth = [](std::string_view pointer) {
    // "/documents/<n>" is the document of each container below it.
    constexpr std::string_view kPrefix = "/documents/";
    if (!pointer.starts_with(kPrefix)) return 0;
    const auto end = pointer.find('/', kPrefix.size());
    // "/documents/0" itself has no slash after the index, so the document object gets no
    // allowance; only containers below it do.
    if (end == std::string_view::npos) return 0;
    return archive::document_extra_depth(pointer.substr(0, end), pointer);
  };
  auto value = pellucor::json::read_json(text, options);
  if (!value) return std::unexpected(value.error().message);
  // Only the first document of the envelope is read.
  return archive::read_document((*value)["documents"][0]);
}

TEST_F(ImportTest, DeepestAcceptedValuesStoreAndReimport) {
  // The limit counts the value itself as level 1.
  const int limit = pellucor::json::kMaxDepth;
  // Both values exactly at the limit pass through the envelope's added levels.
  auto deepest = read_import_envelope(deep_document_text(limit, limit));
  ASSERT_TRUE(deepest) << deepest.error();
  // One level more in the record alone is refused, and the next line does the same for the payload
  // alone.
  auto too_deep = read_import_envelope(deep_document_text(limit + 1, limit));
  EXPECT_FALSE(too_deep);
  EXPECT_FALSE(read_import_envelope(deep_document_text(limit, limit + 1)));

  auto answer = import_documents({*deepest});
  ASSERT_TRUE(answer) << answer.error().message;
  const std::string id = (*answer)["ids"][0];
  auto game = locked([&](Connection& c) { return archive::require_game(c, id); });
  ASSERT_TRUE(game) << game.error().message;
  // Values at the limit read back from the stored game unchanged, in the record and in the run
  // payload alike.
  EXPECT_EQ(game->document.record, deepest->record);
  auto runs = locked([&](Connection& c) { return archive::list_analysis_runs(c, id); });
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].payload, deepest->analysis_runs[0].payload);

  // The exported document, runs included, re-imports as the same game.
  Document exported = game->document;
  // The stored runs are attached to the exported document, since the stored document never carries
  // them.
  exported.analysis_runs = *runs;
  const std::string text =
      json::object({{"documents", json::array({archive::document_value(exported)})}}).dump();
  auto reread = read_import_envelope(text);
  ASSERT_TRUE(reread) << reread.error();
  auto again = import_documents({*reread});
  ASSERT_TRUE(again) << again.error().message;
  // Reading back the exported form and importing it again finds the same game by content,
  // answering with the original id.
  EXPECT_EQ((*again)["duplicates"], 1);
  EXPECT_EQ((*again)["ids"][0], id);
}

// Many games are prepared on several threads; the result must not show it.
TEST_F(ImportTest, PreparationKeepsRequestOrderAndTheFirstFailure) {
  auto parsed = pgn::parse_pgn_games(read_file(test_data("pgn/npm/chess.js-benchmark.pgn")));
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Each element pairs a transfer document with its parsed game; the parsed game's tags serve
  // below as the expected card values.
  const auto games = archive::document_from_parsed_game(std::move(*parsed));
  ASSERT_EQ(games.size(), 100u);
  // Three rounds of the games, 300 in all: more than one thread's share.
  const auto request = [&] {
    std::vector<std::pair<Document, pgn::ParsedGame>> pairs;
    for (int round = 0; round < 3; ++round) pairs.insert(pairs.end(), games.begin(), games.end());
    return pairs;
  };

  auto prepared = archive::prepare_game(request(), archive_service::archive_read_models());
  ASSERT_TRUE(prepared) << prepared.error().message;
  ASSERT_EQ(prepared->games.size(), 300u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < prepared->games.size(); ++i) {
    const archive::PreparedGame& game = prepared->games[i];
    // The request repeats every 100 games, so element i comes from source game i % 100.
    const pgn::ParsedGame& source = games[i % games.size()].second;
    // The first prepared row of each game holds its card. Matching White and Black names at every
    // index show that the results keep request order.
    const library::CardRow* card = library::prepared_card(*game.rows.front());
    ASSERT_NE(card, nullptr) << i;
    EXPECT_EQ(card->white, source.tags.at("White")) << i;
    EXPECT_EQ(card->black, source.tags.at("Black")) << i;
    // Repeated copies share the fingerprint of their first-round twin, because it comes from
    // content alone.
    EXPECT_EQ(game.fingerprint, prepared->games[i % games.size()].fingerprint) << i;
    if (i > 0) {
      // Prepared times never decrease along the request.
      EXPECT_GE(game.time, prepared->games[i - 1].time) << i;
    }
    ids.insert(game.id);
  }
  // Although only 100 fingerprints differ, each of the 300 prepared entries gets its own id.
  EXPECT_EQ(ids.size(), 300u);

  // Two broken documents: the one earlier in the request decides the error, wherever the
  // threads happen to be.
  const auto unsupported = [](Document& d) { d.version = 99; };
  const auto blank = [](Document& d) { d.pgn.assign(3, ' '); };
  struct Case {
    std::size_t first;
    void (*break_first)(Document&);
    std::size_t second;
    void (*break_second)(Document&);
    errors::Code code;
  };
  // The earlier index decides each case. For example, in the last case the blank game at 299 is
  // broken first, but the unsupported version at 298 comes earlier, so its code is the one
  // expected.
  const Case cases[] = {
      {0, unsupported, 299, blank, archive::kCodeUnsupportedVersion},
      {40, blank, 150, unsupported, archive::kCodeInvalidRequest},
      {250, unsupported, 251, blank, archive::kCodeUnsupportedVersion},
      {299, blank, 298, unsupported, archive::kCodeUnsupportedVersion},
  };
  for (const Case& c : cases) {
    // Each case breaks a fresh copy of the request, so breaks never carry over from one case to
    // the next.
    auto pairs = request();
    c.break_first(pairs[c.first].first);
    c.break_second(pairs[c.second].first);
    auto failed = archive::prepare_game(std::move(pairs), archive_service::archive_read_models());
    ASSERT_FALSE(failed) << c.first;
    EXPECT_EQ(failed.error().code, c.code) << c.first;
  }
}

}  // namespace
}  // namespace pellucor::test
