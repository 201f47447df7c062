// The explorer's value rules: dates, ratings, player names, lower-case keys, the FEN reader and
// the result statistics with their written percentages.
#include "explorer/values.hpp"

#include <gtest/gtest.h>

#include "explorer/query.hpp"
#include "json/json.hpp"
#include "text/unicode.hpp"

namespace {

using namespace pellucor::explorer;

TEST(ExplorerValues, DatesAreRealCalendarDates) {
  // Each case pairs an input with the normalised date, or nullopt for a refusal. Dashes are
  // accepted and rewritten as dots, and months and days need two digits. Leap days follow the
  // Gregorian rule: 2024 and 2000 have a 29 February, 2023 does not, and 1900 does not because a
  // century year must divide by 400. Trailing text, year zero, month 13, 31 April and day 0 are
  // refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"2024.02.29", "2024.02.29"}, {"2024-02-29", "2024.02.29"},  {"2000.02.29", "2000.02.29"},
      {"2023.02.29", std::nullopt}, {"1900.02.29", std::nullopt},  {"2024.2.29", std::nullopt},
      {"2024.??.??", std::nullopt}, {"0000.01.01", std::nullopt},  {"2024.13.01", std::nullopt},
      {"2024.04.31", std::nullopt}, {"2024.12.31", "2024.12.31"},  {"2024.01.00", std::nullopt},
      {"", std::nullopt},           {"2024.01.01.", std::nullopt}, {"+024.02.29", "+024.02.29"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(normalize_explorer_date(text), expected) << text;
}

TEST(ExplorerValues, RatingsAreOneToFiveThousand) {
  // Accepted ratings lie in 1..5000 inclusive and may have a leading plus. Surrounding spaces, a
  // sign alone, letters, a minus and a number too large for the type are refused, and a missing
  // value also gives nullopt.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> cases{
      {"2500", 2500},
      {"+2500", 2500},
      {"1", 1},
      {"5000", 5000},
      {"0", std::nullopt},
      {"5001", std::nullopt},
      {"2500 ", std::nullopt},
      {" 2500", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"99999999999", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // The function takes a pointer, so a present case passes the address of its string and the
    // absent case passes nullptr.
    EXPECT_EQ(parse_explorer_elo(text ? &*text : nullptr), expected) << text.value_or("(none)");
  }
}

TEST(ExplorerValues, LowerCaseIsTheFullUnicodeMapping) {
  EXPECT_EQ(pellucor::text::unicode_lower("Magnus CARLSEN"), "magnus carlsen");
  EXPECT_EQ(pellucor::text::unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  // Capital sigma lowers to the final form at a word's end and to the medial form before another
  // letter, so the same capital gives two different letters here.
  EXPECT_EQ(pellucor::text::unicode_lower("ΣΑΣ ΣΑ"), "σας σα");
  EXPECT_EQ(pellucor::text::unicode_lower("İ"),
            "i\xCC\x87");  // full mapping: i and a combining dot
  EXPECT_EQ(pellucor::text::unicode_lower("ÅSA ØSTERGÅRD"), "åsa østergård");
}

TEST(ExplorerValues, FenNeedsSixFieldsAndALegalPosition) {
  EXPECT_TRUE(parse_explorer_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"));
  // Only the field count is checked before the position. The empty text and a five-field text get
  // the field message, while six fields that do not make a legal game get the position message: a
  // board with no kings, a non-numeric move number, or a rearranged back rank given KQkq rights.
  const std::vector<std::pair<std::string, std::string_view>> refused{
      {"", kFenNeedsSixFields},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", kFenNeedsSixFields},
      {"8/8/8/8/8/8/8/8 w - - 0 1", kInvalidExplorerPosition},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 x", kInvalidExplorerPosition},
      {"bqnbrkrn/pppppppp/8/8/8/8/PPPPPPPP/BQNBRKRN w KQkq - 0 1", kInvalidExplorerPosition},
  };
  for (const auto& [fen, message] : refused) {
    auto position = parse_explorer_fen(fen);
    ASSERT_FALSE(position) << fen;
    // Every refusal is reported as an invalid request, and only the message tells the two kinds
    // apart.
    EXPECT_EQ(position.error().code, pellucor::errors::Code::invalid_request);
    EXPECT_EQ(position.error().message, message) << fen;
  }
}

TEST(ExplorerValues, PositionKeyNamesEnPassantOnlyWhenTheCaptureIsLegal) {
  // After 1.e4 the FEN names e3, but no black pawn stands beside e4 to take it, so the key writes
  // a dash there. The key also leaves out the two clock fields.
  auto after_double_step =
      parse_explorer_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  ASSERT_TRUE(after_double_step);
  EXPECT_EQ(explorer_position_key(*after_double_step),
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -");
  // Here the white pawn on e5 stands next to the black pawn on d5, so the capture onto d6 is
  // possible and the key keeps d6.
  auto capturable = parse_explorer_fen("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1");
  ASSERT_TRUE(capturable);
  EXPECT_EQ(explorer_position_key(*capturable), "4k3/8/8/3pP3/8/8/8/4K3 w - d6");
}

TEST(ExplorerValues, ResultStatisticsAndTheirPercentages) {
  using pellucor::json::write_json;
  // The arguments read as total first and white second. Complete is the sum of the three results
  // and unknown is total minus complete. Each percentage is 100 times its count over complete, so
  // 1 of 3 is written as the double 33.333333333333336.
  EXPECT_EQ(write_json(explorer_result_stats(3, 1, 1, 1)),
            R"({"black":1,"complete":3,"draws":1,"percentages":{"black":33.333333333333336,)"
            R"("draws":33.333333333333336,"white":33.333333333333336},"total":3,"unknown":0,)"
            R"("white":1})");
  // With 3 games of which 2 have a result, the two white wins give 2/2 = 100.0, so games without a
  // known result do not lower the percentages.
  EXPECT_EQ(write_json(explorer_result_stats(3, 2, 0, 0)),
            R"({"black":0,"complete":2,"draws":0,"percentages":{"black":0.0,"draws":0.0,)"
            R"("white":100.0},"total":3,"unknown":1,"white":2})");
  // With no complete game the percentages are written as null instead of dividing by zero.
  EXPECT_EQ(write_json(explorer_result_stats(0, 0, 0, 0)),
            R"({"black":0,"complete":0,"draws":0,"percentages":null,"total":0,"unknown":0,)"
            R"("white":0})");
}

}  // namespace
