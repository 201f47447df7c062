// The PGN game builder: its normalised text, its refusals and its limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/fen.hpp"
#include "pgn/builder.hpp"
#include "pgn/reader.hpp"

namespace pellucor::pgn {
namespace {

std::expected<ParsedGame, errors::CodedError> one_game(std::string_view text) {
  auto games = parse_pgn_games(text);
  if (!games) return std::unexpected(games.error());
  EXPECT_EQ(games->size(), 1u) << text;
  return std::move(games->front());
}

// Joins pieces with append (g++ 12 warns falsely about chains of operator+ on temporaries).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST(PgnBuilder, NormalisedTextOfTheReferenceGame) {
  auto game =
      one_game("[White \"A\"]\n[Event \"Test\"]\n\n1. e4 e5! {Best} (1... c5 2. Nf3) 2. Nf3 1-0\n");
  ASSERT_TRUE(game) << game.error().message;
  EXPECT_EQ(game->pgn,
            "[Event \"Test\"]\n[Result \"1-0\"]\n[White \"A\"]\n\n"
            "1. e4 1... e5 $1 {Best} ( 1... c5 2. Nf3 ) 2. Nf3 1-0\n");
  EXPECT_EQ(game->moves, (std::vector<std::string>{"e4", "e5", "Nf3"}));
  EXPECT_EQ(game->plies, 3u);
  EXPECT_EQ(game->tags.size(), 3u);
  EXPECT_EQ(game->final_fen, "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2");
}

TEST(PgnBuilder, GoldenTexts) {
  struct Case {
    std::string input;
    std::string pgn;
  };
  const std::vector<Case> cases = {
      {"*", "[Result \"*\"]\n\n*\n"},
      {"1. e4 e5 2. Nf3 *", "[Result \"*\"]\n\n1. e4 1... e5 2. Nf3 *\n"},
      {"[FEN \"4k3/8/8/8/8/8/8/4K2R b K - 0 23\"]\n\n23... Kd7 24. O-O+ *",
       "[FEN \"4k3/8/8/8/8/8/8/4K2R b K - 0 23\"]\n[Result \"*\"]\n\n23... Kd7 24. O-O+ *\n"},
      // Move number 0 in the FEN tag (puzzle collections) plays from move 1; the tag stays as
      // written.
      {"[FEN \"r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 0\"]\n\n"
       "1. Nf6+ gxf6 2. Bxf7# *",
       "[FEN \"r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 0\"]\n"
       "[Result \"*\"]\n\n1. Nf6+ 1... gxf6 2. Bxf7# *\n"},
      // Tags in byte order; escapes written back; the check sign kept as read.
      {"[Date \"?\"]\n[Black \"a\\\\b\\\"c\"]\n[ECO \"C20\"]\n[Event \"E\"]\n\n1. e4+ e5 *",
       "[Black \"a\\\\b\\\"c\"]\n[Date \"?\"]\n[ECO \"C20\"]\n[Event \"E\"]\n[Result \"*\"]\n\n"
       "1. e4+ 1... e5 *\n"},
      // Disambiguation as given, glyphs from suffixes, empty and leading variations.
      {"( 1. d4 ) 1. Ng1f3 !? $14 () *", "[Result \"*\"]\n\n( 1. d4 ) 1. Ng1f3 $5 $14 ( ) *\n"},
      // Comments as read (line breaks kept), escape lines and ';' comments dropped.
      {"1. e4 {a\n\nb} ; rest\n%escape\ne5 1/2-1/2",
       "[Result \"1/2-1/2\"]\n\n1. e4 {a\n\nb} 1... e5 1/2-1/2\n"},
      // Variations replace the last move; move numbers per move.
      {"1. e4 e5 (1... c5 (1... e6) 2. Nf3) 2. Nc3 0-1",
       "[Result \"0-1\"]\n\n1. e4 1... e5 ( 1... c5 ( 1... e6 ) 2. Nf3 ) 2. Nc3 0-1\n"},
      // A missing mate sign stays missing; a repeated identical result is kept.
      {"1. f3 e5 2. g4 Qh4 0-1 0-1", "[Result \"0-1\"]\n\n1. f3 1... e5 2. g4 2... Qh4 0-1 0-1\n"},
  };
  for (const Case& c : cases) {
    auto game = one_game(c.input);
    ASSERT_TRUE(game) << c.input << ": " << game.error().message;
    EXPECT_EQ(game->pgn, c.pgn) << c.input;
    auto again = one_game(game->pgn);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pgn, game->pgn);
  }
}

TEST(PgnBuilder, EveryRefusal) {
  struct Case {
    std::string input;
    std::string_view message;
  };
  const std::string many_tags = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text.append(cat({"[T", std::to_string(i), " \"v\"]\n"}));
    return text.append("[T0 \"w\"]\n*");
  }();
  const std::string deep = cat({repeat("( ", 33), repeat(") ", 33), "*"});
  const std::string ten_thousand_and_one = [] {
    std::string text;
    for (int i = 0; i < 2501; ++i) text.append("Nf3 Nf6 Ng1 Ng8 ");
    return text.append("*");
  }();
  const std::vector<Case> cases = {
      {"[White \"\xFF\"]\n*", kInvalidTagEncoding},
      {"[Wh\xFFite \"x\"]\n*", kInvalidTagEncoding},
      {"[White \"a\\\nb\"]\n*", kInvalidTagEncoding},
      {"[White \"a\rb\"]\n*", kInvalidTagEncoding},
      {cat({"[", std::string(129, 'N'), " \"x\"]\n*"}), kTagLimits},
      {cat({"[White \"", std::string(4097, 'x'), "\"]\n*"}), kTagLimits},
      {many_tags, kTagLimits},
      {"[Variant \"chess960\"]\n*", kUnsupportedVariant},
      {"[Variant \"Crazyhouse\"]\n*", kUnsupportedVariant},
      {"[Variant \" Chess\"]\n*", kUnsupportedVariant},
      {"[FEN \"8/8/8/8/8/8/8/8 w - - 0\"]\n*", kFenNeedsSixFields},
      {"[FEN \"8/8/8/8/8/8/8/4k3 w - - 0 1\"]\n*", kInvalidStartingPosition},
      {"[FEN \"4k3/8/8/8/8/8/8/4K3 w K - 0 1\"]\n*", kInvalidStartingPosition},
      {"1. e4 * e5", kTerminationOrMoveLimit},
      {ten_thousand_and_one, kTerminationOrMoveLimit},
      {"1. e5 *", kIllegalMove},
      {"1. e4 d5 2. d5 *", kIllegalMove},
      {"1. e4 e5 2. Nxf3 *", kIllegalMove},
      {"1. Nf3, d5 *", kIllegalMove},
      {"1. e4 {\xC0} *", kInvalidCommentEncoding},
      {deep, kVariationNesting},
      {"1. e4 ) *", kUnmatchedVariation},
      {"1. e4 (1. d4 *)", kUnclosedVariation},
      {"[Result \"1-0\"]\n1. e4 *", kResultDisagrees},
      {"[Result \"1-0 \"]\n1. e4 1-0", kResultDisagrees},
      {"1. e4 e5", kNeedsTermination},
      {"1. e4 * (", kNeedsTermination},
      {"[White \"x\"]\n", kNeedsTermination},
  };
  for (const Case& c : cases) {
    auto games = parse_pgn_games(c.input);
    ASSERT_FALSE(games) << c.input.substr(0, 80);
    EXPECT_EQ(games.error().code, errors::Code::invalid_request);
    EXPECT_EQ(games.error().message, c.message) << c.input.substr(0, 80);
  }
}

TEST(PgnBuilder, LimitsAcceptTheirMaximum) {
  std::string tags;
  for (int i = 0; i < 63; ++i) tags.append(cat({"[T", std::to_string(i), " \"v\"]\n"}));
  tags.append(cat({"[", std::string(128, 'N'), " \"", std::string(4096, 'x'), "\"]\n"}));
  const std::string nest = cat({repeat("( ", 32), repeat(") ", 32), "*"});
  auto game = one_game(cat({tags, "[T0 \"again\"]\n", nest}));
  ASSERT_FALSE(game);  // the 65th tag line is refused even though it repeats a name
  EXPECT_EQ(game.error().message, kTagLimits);
  game = one_game(cat({tags, nest}));
  ASSERT_TRUE(game) << game.error().message;
  EXPECT_EQ(game->tags.size(), 65u);  // Result is added beyond the limit
  std::string moves;
  for (int i = 0; i < 2500; ++i) moves.append("Nf3 Nf6 Ng1 Ng8 ");
  game = one_game(moves.append("*"));
  ASSERT_TRUE(game);
  EXPECT_EQ(game->plies, 10000u);
}

TEST(PgnBuilder, Chess960WithAndWithoutFen) {
  // King f1 and rooks e1/g1: O-O moves the king to g1 and the rook to f1.
  const std::string fen = "bqnbrkrn/pppppppp/8/8/8/8/PPPPPPPP/BQNBRKRN w KQkq - 0 1";
  for (std::string variant : {"Chess960", "Fischerandom", "Fischer Random"}) {
    auto game = one_game(cat({"[Variant \"", variant, "\"]\n[FEN \"", fen, "\"]\n\n1. O-O *"}));
    ASSERT_TRUE(game) << variant << ": " << game.error().message;
    EXPECT_EQ(game->final_fen, "bqnbrkrn/pppppppp/8/8/8/8/PPPPPPPP/BQNBRRKN b kq - 1 1");
    EXPECT_EQ(game->pgn, cat({"[FEN \"", fen, "\"]\n[Result \"*\"]\n[Variant \"", variant,
                              "\"]\n\n1. O-O *\n"}));
  }
  // The same set-up is no legal standard-chess position.
  auto standard = one_game(cat({"[FEN \"", fen, "\"]\n\n1. O-O *"}));
  ASSERT_FALSE(standard);
  EXPECT_EQ(standard.error().message, kInvalidStartingPosition);
  // Without FEN: the standard start in standard castling mode.
  auto plain = one_game("[Variant \"Chess960\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5 4. O-O *");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->moves.back(), "O-O");
  EXPECT_EQ(plain->final_fen, "r1bqk1nr/pppp1ppp/2n5/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQ1RK1 b kq - 5 4");
}

}  // namespace
}  // namespace pellucor::pgn
