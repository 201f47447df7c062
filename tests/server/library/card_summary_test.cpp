// The library card summary: defaults, training games, puzzles and the written key order.
#include "library/card_summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "archive/records.hpp"
#include "json/json.hpp"
#include "pgn/reader.hpp"

namespace pellucor::library {
namespace {

// The result is dereferenced and its first game taken, so the PGN must parse and hold at least one
// game.
pgn::ParsedGame parse(std::string_view pgn) { return pgn::parse_pgn_games(pgn)->front(); }

// A document with the game's PGN and tags but no record, as for a freshly imported game.
archive::Document document_for(const pgn::ParsedGame& game) {
  archive::Document document;
  document.format = "pellucor-ostrabine-game";
  document.version = 1;
  document.pgn = game.pgn;
  document.metadata = game.tags;
  return document;
}

// The saved state is stored as JSON text under "json", which build_card_summary reads back.
nlohmann::json record_with(const nlohmann::json& saved) {
  return nlohmann::json{{"id", "r"}, {"json", json::write_json(saved)}};
}

TEST(CardSummary, GoldenWithoutRecord) {
  auto game = parse(
      "[White \"Carlsen\"]\n[Black \"\"]\n[Date \"????.??.??\"]\n[Site \"?\"]\n\n"
      "1. e4 e5 2. Nf3 Nc6 3. Bb5 1-0");
  auto summary = build_card_summary("g1", 3, 1700, document_for(game), game);
  EXPECT_EQ(json::write_json(summary),
            "{\"analysisStatus\":\"Not analyzed\",\"analyzed\":0,\"black\":\"Unknown\","
            "\"blackFideId\":\"\",\"category\":\"imported\",\"eco\":\"C60\",\"favorite\":false,"
            "\"finalFen\":\"r1bqkbnr/pppp1ppp/2n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3\","
            "\"id\":\"g1\",\"moves\":5,\"opening\":\"Ruy Lopez (Spanish opening)\",\"playedAt\":"
            "\"\",\"puzzleId\":\"\",\"ratingAfter\":null,\"ratingBefore\":null,\"result\":\"1-0\","
            "\"revision\":3,\"source\":null,\"startingNote\":\"\",\"title\":\"Carlsen vs "
            "Unknown\",\"trainingEngineKind\":\"stockfish\",\"trainingOpponentElo\":null,"
            "\"trainingProfileId\":\"\",\"trainingProfileName\":\"You\",\"trainingSide\":null,"
            "\"updatedAt\":1700,\"venue\":\"\",\"white\":\"Carlsen\",\"whiteFideId\":\"\"}");
}

// Only the listed members are checked per row. A non-integer or missing opponent_elo is printed as
// JSON text, giving "\"1500\"" or "null". An empty profile_id leaves the game imported. analyzed
// counts the non-null analysis entries, so {null,0.3,null} gives 1 and "Partial". An empty
// live_moves still reports the game's single move, and the note comes out trimmed.
TEST(CardSummary, TrainingPuzzleAndAnalysis) {
  auto game = parse("1. e4 *");
  struct Case {
    nlohmann::json saved;
    std::map<std::string, std::string> tags;
    nlohmann::json expected;  // the members checked
  };
  const std::vector<Case> cases = {
      {{{"training",
         {{"profile_id", "p"},
          {"side", "Black"},
          {"engine", {{"kind", "maia3"}}},
          {"opponent_elo", 1500},
          {"started_at", "2024-03-05T10:00:00Z"}}}},
       {},
       {{"white", "Maia3 1500 Elo"},
        {"black", "You"},
        {"title", "Maia3 1500 Elo vs You"},
        {"category", "training"},
        {"playedAt", "2024-03-05"},
        {"trainingEngineKind", "maia3"}}},
      {{{"training",
         {{"profile_id", "p"},
          {"engine", {{"kind", "lc0"}}},
          {"difficulty_level", 3},
          {"node_budget", 800}}}},
       {},
       {{"black", "lc0 \xC2\xB7 Level 3 \xC2\xB7 800 nodes"}}},
      {{{"training", {{"profile_id", "p"}, {"opponent_elo", "1500"}}}},
       {},
       {{"black", "Stockfish \"1500\" Elo"}}},
      {{{"training", {{"profile_id", "p"}}}}, {}, {{"black", "Stockfish null Elo"}}},
      {{{"training", {{"profile_id", ""}}}},
       {},
       {{"category", "imported"}, {"trainingProfileId", ""}}},
      {{{"training", {{"profile_id", "p"}}}},
       {{"Event", "Lichess puzzle"}, {"PuzzleId", "abc"}},
       {{"title", "Lichess puzzle abc"}, {"category", "puzzles"}}},
      {{{"game_analysis", {nullptr, 0.3, nullptr}}},
       {},
       {{"analyzed", 1}, {"analysisStatus", "Partial"}}},
      {{{"game_analysis", {0.1, 0.3}}}, {}, {{"analysisStatus", "Complete"}}},
      {{{"live_moves", nlohmann::json::array()}, {"move_notes", {"  note  "}}},
       {},
       {{"moves", 1}, {"startingNote", "note"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    archive::Document document = document_for(game);
    for (const auto& [k, v] : cases[i].tags) document.metadata[k] = v;
    document.record = record_with(cases[i].saved);
    auto summary = build_card_summary("g", 1, 5, document, game);
    // Every summary has the same 29 members as the golden card, whatever the record holds.
    EXPECT_EQ(summary.size(), 29u);
    for (const auto& [key, value] : cases[i].expected.items()) {
      EXPECT_EQ(summary[key], value) << i << " " << key;
    }
  }
  // updatedAt only from a signed 64-bit JSON integer.
  archive::Document document = document_for(game);
  // This record is a JSON object rather than text under "json". A fractional updatedAt falls back
  // to the argument, 5.
  document.record = nlohmann::json{{"updatedAt", 1.5}};
  EXPECT_EQ(build_card_summary("g", 1, 5, document, game)["updatedAt"], 5);
  // favorite and category come from the record as they stand, so an empty category stays empty.
  document.record = nlohmann::json{{"updatedAt", 42}, {"favorite", true}, {"category", ""}};
  auto summary = build_card_summary("g", 1, 5, document, game);
  EXPECT_EQ(summary["updatedAt"], 42);
  EXPECT_EQ(summary["favorite"], true);
  EXPECT_EQ(summary["category"], "");
}

// A game that starts from a FEN, or a Chess960 game, gets no ECO code, while an Opening tag is
// still used. Tagged ECO and Opening values take precedence over what the moves would classify.
TEST(CardSummary, ClassifiesOnlyWhenItMakesSense) {
  auto fen_game = parse("[FEN \"4k3/8/8/8/8/8/8/4K2R w K - 0 1\"]\n[Opening \"Mine\"]\n\n1. Kd2 *");
  auto card = build_card_summary("g", 1, 0, document_for(fen_game), fen_game);
  EXPECT_EQ(card["eco"], "");
  EXPECT_EQ(card["opening"], "Mine");
  auto chess960 = parse("[Variant \"Chess960\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 *");
  EXPECT_EQ(build_card_summary("g", 1, 0, document_for(chess960), chess960)["eco"], "");
  auto tagged = parse("[ECO \"B00\"]\n[Opening \"Own name\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 *");
  card = build_card_summary("g", 1, 0, document_for(tagged), tagged);
  EXPECT_EQ(card["eco"], "B00");
  EXPECT_EQ(card["opening"], "Own name");
}

}  // namespace
}  // namespace pellucor::library
