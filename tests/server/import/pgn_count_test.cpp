// Counting and skipping PGN games. The table pins the game boundaries of the shared tokenizer:
// a resumed import skips its committed games by these boundaries, so counting, skipping and
// importing must keep agreeing on them.
#include "import/pgn_count.hpp"

#include <gtest/gtest.h>

#include <string>

#include "archive/transfer.hpp"
#include "pgn/reader.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import {
namespace {

// One tokenizer case: the input text, and the number of games that counting, skipping and
// streaming must each report for it.
struct Boundary {
  const char* what;
  std::string text;
  std::uint64_t games;
};

// A blank line closes a game unless a brace comment, a semicolon comment or an escape line hides
// it. So "{long\n\ncomment}" stays one game, while the same blank line inside a parenthesised
// variation makes two. Trailing prose after the last game counts as a game of its own. A text
// holding only a byte-order mark, white space and escape lines holds none.
const Boundary kBoundaries[] = {
    {"empty", "", 0},
    {"BOM, white space and escape lines only", "\xEF\xBB\xBF \t\r\n% note\n%\n\n", 0},
    {"moves without tags", "1. e4 e5 2. Nf3 *\n", 1},
    {"two tag sections split by a blank line, no moves", "[A \"1\"]\n\n[B \"2\"]\n", 1},
    {"next tag on the line after the movetext", "[A \"1\"]\n1. e4 *\n[B \"2\"]\n1. d4 *\n", 2},
    {"blank line inside a brace comment", "1. e4 {long\n\ncomment} e5 *\n", 1},
    {"blank line inside a variation ends the game", "1. e4 (1. d4\n\nd5) e5 *\n", 2},
    {"text after the last game", "1. e4 *\n\nthis is not chess\n", 2},
    {"one move", "[White \"a\"]\n\n1. e4\n", 1},
    {"CRLF blank line", "1. e4 *\r\n\r\n1. d4 *\r\n", 2},
    {"percent line in movetext", "1. e4\n% skip (\n e5 *\n", 1},
    {"byte-order mark, then an escape line", "\xEF\xBB\xBF% exported\n[A \"1\"]\n1. e4 *\n", 1},
    {"indented escape lines between tags and in movetext",
     "[A \"1\"]\n  % x\n[B \"2\"]\n1. e4\n\t% skip (\n e5 *\n", 1},
    {"semicolon comment hides a brace", "1. e4 ; {\n e5 *\n\n1. d4 *\n", 2},
    {"move with a stray character", "1. e4, e5 2. Nf3: *\n\n1. d4 *\n", 2},
    {"tags separated by blank lines join one section", "[A \"1\"]\n\n[B \"2\"]\n\n1. e4 *\n", 1},
};

// Three independent passes over one text must land on the same number: the count, a skip, and a
// fresh stream read to its end.
TEST(PgnCounting, GameBoundariesAreTheTokenizers) {
  for (const auto& b : kBoundaries) {
    SCOPED_TRACE(b.what);
    const auto count = count_pgn_games(b.text, always_my_turn());
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, b.games);
    // Skipping sees the same games, and so does the stream that imports them.
    auto reader = pgn::PgnReader::borrowing(b.text);
    // 1000 is more than any case holds, so the skip runs to the end of the text and answers how
    // many games it passed.
    const auto skipped = skip_pgn_games(reader, 1000);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, b.games);
    auto stream = pgn::PgnReader::borrowing(b.text);
    std::uint64_t streamed = 0;
    for (;;) {
      auto item = pgn::stream_pgn_games(stream);
      if (std::holds_alternative<pgn::EndOfPgnSource>(item)) break;
      // A refused game still counts as a streamed item here; only a stream failure stops the case.
      ASSERT_FALSE(std::holds_alternative<pgn::PgnStreamFailure>(item));
      ++streamed;
    }
    EXPECT_EQ(streamed, b.games);
  }
}

TEST(PgnCounting, RealCorporaAndFailures) {
  const auto flohr =
      test::read_file(std::filesystem::path(PELLUCOR_TEST_DATA) / "7z/src/games/flohr.pgn");
  EXPECT_EQ(count_pgn_games(flohr, always_my_turn()), 986u);

  // The first game is complete, but the brace opened in the third is never closed. Counting
  // therefore fails as a whole rather than answering a partial count, and skipping fails with its
  // own code and message.
  const std::string unclosed = "1. e4 *\n\n[Event \"x\"]\n\n1. e4 {never closed\n";
  EXPECT_EQ(count_pgn_games(unclosed, always_my_turn()).error(), kCouldNotCountPgnGames);
  auto reader = pgn::PgnReader::borrowing(unclosed);
  const auto skipped = skip_pgn_games(reader, 5);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().code, errors::Code::invalid_request);
  EXPECT_EQ(skipped.error().message, kMalformedPgnCheckpoint);

  // ZIP members are counted in order and summed; a broken member fails the whole count.
  std::vector<PgnMember> members = {
      {"a", "*\n\n*\n\n*\n"}, {"b", ""}, {"c", "*\n\n*\n\n*\n\n*\n\n*"}};
  // Member "a" holds 3 games, "b" holds 0 and "c" holds 5 (its last game without a trailing line
  // feed), so the sum is 8.
  EXPECT_EQ(count_zip_games(members, always_my_turn()), 8u);
  // Putting the unclosed text into the middle member fails the whole ZIP count, even though "a"
  // and "c" still count cleanly on their own.
  members[1].bytes = unclosed;
  EXPECT_EQ(count_zip_games(members, always_my_turn()).error(), kCouldNotCountPgnGames);
}

// A comment too long for the import to keep is passed over to its closing brace: counting and
// skipping see its game like any other, and the import stream refuses that game alone.
TEST(PgnCounting, CommentTooLongToKeepCountsAsOneGame) {
  // The second game's comment holds a blank line, a tag line and kMaxCommentBytes more bytes, so
  // its content is over the limit. The blank line and tag inside it must not split the game. The
  // text has three games: c4, the long one and d4. With a one-game second member, the ZIP count is
  // 4.
  const std::string text = std::string("1. c4 *\n\n1. e4 {\n\n[Event \"inside\"]\n\n")
                               .append(pgn::kMaxCommentBytes, 'c')
                               .append("} e5 *\n\n1. d4 *\n");
  EXPECT_EQ(count_pgn_games(text, always_my_turn()), 3u);
  EXPECT_EQ(count_zip_games({{"a", text}, {"b", "*\n"}}, always_my_turn()), 4u);

  auto reader = pgn::PgnReader::borrowing(text);
  // Skipping two games passes the c4 game and the over-long one, so the next streamed game is d4.
  EXPECT_EQ(skip_pgn_games(reader, 2), 2u);
  auto last = pgn::stream_pgn_games(reader);
  ASSERT_TRUE(std::holds_alternative<pgn::ParsedGame>(last));
  EXPECT_EQ(std::get<pgn::ParsedGame>(last).moves.front(), "d4");

  auto stream = pgn::PgnReader::borrowing(text);
  EXPECT_TRUE(std::holds_alternative<pgn::ParsedGame>(pgn::stream_pgn_games(stream)));
  // Only the second game is refused, with the archive's document-limit message; the stream then
  // yields d4 and ends.
  auto refused = pgn::stream_pgn_games(stream);
  ASSERT_TRUE(std::holds_alternative<pgn::RefusedPgnGame>(refused));
  EXPECT_EQ(std::get<pgn::RefusedPgnGame>(refused).error.message, archive::kDocumentLimits);
  EXPECT_TRUE(std::holds_alternative<pgn::ParsedGame>(pgn::stream_pgn_games(stream)));
  EXPECT_TRUE(std::holds_alternative<pgn::EndOfPgnSource>(pgn::stream_pgn_games(stream)));
}

TEST(PgnCounting, TurnIsAskedBeforeEveryGameAndStopsTheCount) {
  int asked = 0;
  const WaitForTurn counting = [&asked]() -> std::expected<void, std::string> {
    ++asked;
    return {};
  };
  EXPECT_EQ(count_pgn_games("*\n\n*\n\n*\n", counting), 3u);
  // Three games bring four calls: the turn is asked once more than there are games.
  EXPECT_EQ(asked, 4);
  const WaitForTurn stopping = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("Interrupted; source retained for restart"));
  };
  // The turn's refusal becomes the count's error unchanged.
  EXPECT_EQ(count_pgn_games("*\n", stopping).error(), "Interrupted; source retained for restart");
}

TEST(PgnSkipping, StopsWhereTheTextEnds) {
  const std::string text = "1. e4 *\n\n1. d4 *\n\n1. c4 *\n";
  auto reader = pgn::PgnReader::borrowing(text);
  // Skipping zero games returns 0 and leaves the reader where it was.
  EXPECT_EQ(skip_pgn_games(reader, 0), 0u);
  EXPECT_EQ(skip_pgn_games(reader, 2), 2u);
  // The stream goes on with the third game.
  auto item = pgn::stream_pgn_games(reader);
  ASSERT_TRUE(std::holds_alternative<pgn::ParsedGame>(item));
  EXPECT_EQ(std::get<pgn::ParsedGame>(item).moves.front(), "c4");
  // Past the end, skipping answers 0 instead of failing.
  EXPECT_EQ(skip_pgn_games(reader, 5), 0u);
}

}  // namespace
}  // namespace pellucor::import
