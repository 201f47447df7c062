// The ECO table rules on small hand-written tables, and invariants of the shipped tables.
#include "opening_classification/eco_tables.hpp"

#include <gtest/gtest.h>

#include <set>

#include "chess/fen.hpp"
#include "chess/san.hpp"

namespace pellucor::opening_classification {
namespace {

// Each row tests one rule: four A00 rows with different plies and names, a row with no moves, a
// move number joined to its move, a repeated "e4", a mate suffix, a "+!" suffix, and a CRLF line
// end.
constexpr std::string_view kTableA =
    "eco\tname\tpgn\n"
    "A00\tFirst\t1. e4\n"
    "A00\tLonger name\t1. d4\n"
    "A00\tShort\t1. c4\n"
    "A00\tFirst\t1. b3 e5\n"
    "A01\tNameOnly\n"
    "A02\tJoined\t1.e4 e5\n"
    "A02\tIllegal\t1. e4 e4\n"
    "A03\tSuffixed\t1. e4 e5 2. Qh5 Nc6 3. Bc4 Nf6 4. Qxf7#\n"
    "A04\tBad suffix\t1. e4+!\n"
    "A05\tSame end\t1. Nf3 Nf6 2. Ng1\r\n";
// The text has no header line, so its first row, B00, is dropped; B01 ends where A05 ends but
// after seven plies; B02 has fields past the moves.
constexpr std::string_view kTableB =
    "B00\tLost header row\t1. a3\n"
    "B01\tSame end later\t1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6 4. Ng1\n"
    "B02\tFirst\t1. a4\textra\tfields\n";

std::vector<std::string_view> small_texts() { return {kTableA, kTableB}; }

// A00's 1-ply rows beat "1. b3 e5"; "First" and "Short" tie at five characters and beat "Longer
// name", and the earlier row, "First", wins. A01 has no moves and is left out. A02 and A04 appear
// even though the position table rejects them.
TEST(EcoTables, LineTableTakesFewestPliesThenShorterNameThenEarlier) {
  const auto texts = small_texts();
  const auto table = build_eco_line_table(texts);
  const EcoLineTable expected{{"A00", "First"},      {"A02", "Joined"},   {"A03", "Suffixed"},
                              {"A04", "Bad suffix"}, {"A05", "Same end"}, {"B01", "Same end later"},
                              {"B02", "First"}};
  EXPECT_EQ(table, expected);
}

// "First" is listed once for A00 though two rows carry it; a row with no moves still gives a name,
// and so does the unplayable "Illegal".
TEST(EcoTables, NameTableListsDistinctNamesOfRowsWithTwoFields) {
  const auto texts = small_texts();
  const auto table = build_eco_name_table(texts);
  EXPECT_EQ(table.at("A00"), (std::vector<std::string>{"First", "Longer name", "Short"}));
  EXPECT_EQ(table.at("A01"), (std::vector<std::string>{"NameOnly"}));
  EXPECT_EQ(table.at("A02"), (std::vector<std::string>{"Joined", "Illegal"}));
  EXPECT_FALSE(table.contains("B00"));  // the first line of a text is never a row
}

// Seven positions: four from A00's rows, one each from A03, A05 and B02. B01 adds nothing because
// A05 came first, and A02 and A04 add nothing because their moves do not replay.
TEST(EcoTables, PositionTableEntersOnlyReplayedLinesFirstRowWins) {
  const auto texts = small_texts();
  const auto table = build_eco_position_table(texts);
  EXPECT_EQ(table.size(), 7u);
  const auto key_after = [](std::initializer_list<std::string_view> moves) {
    chess::Position position;
    for (std::string_view move : moves) position.play(*chess::read_san(position, move));
    return opening_position_key(position);
  };
  // No en-passant square: no black pawn can take on e3.
  EXPECT_EQ(key_after({"e4"}), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -");
  EXPECT_EQ(table.at(key_after({"e4"})).name, "First");
  // B01 reaches this position after seven plies, but A05 is the earlier row, so A05 keeps it.
  EXPECT_EQ(table.at(key_after({"Nf3", "Nf6", "Ng1"})).eco, "A05");
  EXPECT_EQ(table.at(key_after({"e4", "e5", "Qh5", "Nc6", "Bc4", "Nf6", "Qxf7#"})).eco, "A03");
  EXPECT_EQ(table.at(key_after({"a4"})).eco, "B02");
  for (const auto& [key, match] : table) {
    EXPECT_NE(match.eco, "A02");  // joined move number and illegal move abandon the row
    EXPECT_NE(match.eco, "A04");  // "+!" is not a check suffix
  }
}

// Black's pawn on d4 can take on e3, so here the en-passant square is part of the key.
TEST(EcoTables, KeyShowsEnPassantOnlyWhenACaptureIsLegal) {
  auto with_capture =
      chess::read_fen("rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
                      chess::CastlingMode::standard);
  ASSERT_TRUE(with_capture);
  EXPECT_EQ(opening_position_key(*with_capture),
            "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3");
}

// The five built-in texts cover A to E in order, each with a header line, codes in rising order,
// names of 1 to 99 characters and 1 to 36 plies.
TEST(EcoTables, ShippedTablesCoverEveryCodeAndReplay) {
  const auto& lines = eco_line_table();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.begin()->first, "A00");
  EXPECT_EQ(lines.rbegin()->first, "E99");
  std::size_t rows = 0;
  std::set<std::string> ends;
  const auto texts = builtin_eco_texts();
  const char letters[] = {'A', 'B', 'C', 'D', 'E'};
  for (std::size_t t = 0; t < texts.size(); ++t) {
    std::string_view text = texts[t];
    ASSERT_TRUE(text.starts_with("eco\tname\tpgn\n"));
    ASSERT_TRUE(text.ends_with("\n"));
    // The header line is skipped so that only rows are checked.
    text.remove_prefix(text.find('\n') + 1);
    std::string previous_code;
    while (!text.empty()) {
      const auto end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      const auto tab1 = line.find('\t');
      const auto tab2 = line.find('\t', tab1 + 1);
      ASSERT_NE(tab2, std::string_view::npos) << line;
      const std::string code(line.substr(0, tab1));
      const std::string_view name = line.substr(tab1 + 1, tab2 - tab1 - 1);
      const std::string_view pgn = line.substr(tab2 + 1);
      EXPECT_EQ(code[0], letters[t]);
      EXPECT_GE(code, previous_code);
      previous_code = code;
      EXPECT_GE(name.size(), 1u);
      EXPECT_LE(name.size(), 99u);
      chess::Position position;
      std::size_t plies = 0;
      std::size_t start = 0;
      while (start < pgn.size()) {
        const auto space = pgn.find(' ', start);
        const std::string_view token = pgn.substr(start, space - start);
        start = space == std::string_view::npos ? pgn.size() : space + 1;
        // Tokens ending in '.' are move numbers such as "1." and are skipped; every other token
        // must be a legal move in SAN.
        if (token.ends_with('.')) continue;
        auto move = chess::read_san(position, token);
        ASSERT_TRUE(move) << line;
        position.play(*move);
        ++plies;
      }
      EXPECT_GE(plies, 1u);
      EXPECT_LE(plies, 36u);
      ends.insert(opening_position_key(position));
      ++rows;
    }
  }
  // Every row replays, so each distinct end position has an entry.
  EXPECT_EQ(eco_position_table().size(), ends.size());
  // There are at least 2000 rows over the 500 codes, so many codes have several lines.
  EXPECT_GE(rows, 2000u);
  EXPECT_EQ(eco_name_table().size(), 500u);
}

}  // namespace
}  // namespace pellucor::opening_classification
