// The Scid reader's chess model: lenient FEN, move generation checked by perft, SAN.
#include "scid/board.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scid::ScidBoard;
using scid::ScidMove;

// Counts the leaf positions of the legal-move tree to the given depth, with depth 0 counting the
// position itself as 1; it dereferences apply's result unchecked, so every move that legal_moves
// returns must be accepted by apply.
std::uint64_t perft(const ScidBoard& board, int depth) {
  if (depth == 0) return 1;
  std::uint64_t n = 0;
  for (const ScidMove& m : board.legal_moves()) n += perft(*board.apply(m), depth - 1);
  return n;
}

// find_legal_move must answer exactly as a search of legal_moves does.
void expect_same_moves(const ScidBoard& board) {
  // Tries all 64 × 64 square pairs with six promotion choices, 24 576 queries in all, so no legal
  // move can be missed by the search.
  const auto legal = board.legal_moves();
  std::size_t found = 0;
  for (int from = 0; from < 64; ++from) {
    for (int to = 0; to < 64; ++to) {
      // p = -1 stands for no promotion piece; 0 to 4 are cast straight to ScidPieceType.
      for (int p = -1; p <= 4; ++p) {
        std::optional<scid::ScidPieceType> promo;
        if (p >= 0) promo = static_cast<scid::ScidPieceType>(p);
        const auto m = board.find_legal_move(static_cast<scid::ScidSquare>(from),
                                             static_cast<scid::ScidSquare>(to), promo);
        if (!m) continue;
        ++found;
        // Every move that find_legal_move returns must also appear in legal_moves.
        EXPECT_NE(std::find(legal.begin(), legal.end(), *m), legal.end()) << board.to_fen();
      }
    }
  }
  // The equal count, together with the membership check above, means find_legal_move reaches every
  // legal move, as long as each (from, to, promotion) triple yields its own distinct move.
  EXPECT_EQ(found, legal.size()) << board.to_fen();
}

TEST(ScidBoard, PerftMatchesKnownCounts) {
  const auto kiwipete =
      ScidBoard::from_fen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1");
  ASSERT_TRUE(kiwipete.has_value());
  // The counts are for depth 3, so the test covers replies and replies to replies and not only the
  // first move list.
  EXPECT_EQ(perft(ScidBoard::standard(), 3), 8902u);
  EXPECT_EQ(perft(*kiwipete, 3), 97862u);
}

TEST(ScidBoard, FindLegalMoveAgreesWithLegalMoves) {
  // The positions mix castling rights for both colours, an en passant square, promotions with
  // captures and a pinned-pawn ending.
  for (const char* fen :
       {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
        "n1n5/PPPk4/8/8/8/8/4Kppp/5N1N b - - 0 1", "4k3/8/8/8/8/8/8/4K2R w K - 0 1"}) {
    const auto board = ScidBoard::from_fen(fen);
    ASSERT_TRUE(board.has_value()) << fen;
    expect_same_moves(*board);
    // Each position one legal move later is checked too, so the states that moves create (new en
    // passant squares, lost castling rights, promoted pieces) are covered as well.
    for (const ScidMove& m : board->legal_moves()) expect_same_moves(*board->apply(m));
  }
}

TEST(ScidBoard, LenientFen) {
  struct Case {
    std::string fen;
    bool ok;
  };
  const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR";
  // Each rank's digits must add up to exactly eight squares ("44" passes while "54" and "9" fail),
  // and there must be eight ranks. Castling letters may come in any order and may repeat, and the
  // en passant file may be upper case. The half-move clock takes a leading "+" but tops out at
  // 255, and the move number tops out at 65535.
  const std::vector<Case> cases = {
      {start + "  w  KQkq - 0 1", true},       {start + " w KQkq - 0 1\n", true},
      {start + "\xC2\xA0w KQkq - 0 1", true},  // no-break space separates too
      {start + " w KQkq - 0", false},          {"9/8/8/8/8/8/8/K6k w - - 0 1", false},
      {"54/8/8/8/8/8/8/K6k w - - 0 1", false}, {"44/8/8/8/8/8/8/K6k w - - 0 1", true},
      {"P7/8/8/8/8/8/8/K6k w - - 0 1", true},  {"PPPPPPPPP/8/8/8/8/8/8/K6k w - - 0 1", false},
      {"8/8/8/8/8/8/K6k w - - 0 1", false},    {"8/8/8/8/8/8/8/K6x w - - 0 1", false},
      {start + " x KQkq - 0 1", false},        {start + " w QKqk - 0 1", true},
      {start + " w KK - 0 1", true},           {start + " w KQx - 0 1", false},
      {start + " w KQkq E3 0 1", true},        {start + " w KQkq e9 0 1", false},
      {start + " w KQkq e 0 1", false},        {start + " w KQkq - +12 1", true},
      {start + " w KQkq - 256 1", false},      {start + " w KQkq - + 1", false},
      {start + " w KQkq - -1 1", false},       {start + " w KQkq - 0 65535", true},
      {start + " w KQkq - 0 65536", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScidBoard::from_fen(c.fen).has_value(), c.ok) << c.fen;
  }
  const auto e3 = ScidBoard::from_fen(start + " w QKqk E3 +12 1");
  // to_fen normalises the input: castling letters are reordered to KQkq, the en passant square is
  // lowercased and the "+" is dropped from the clock.
  EXPECT_EQ(e3->to_fen(), start + " w KQkq e3 12 1");
  EXPECT_EQ(ScidBoard::standard().to_fen(), start + " w KQkq - 0 1");
}

TEST(ScidBoard, MakingMoves) {
  // After 1. e4 the en passant square is e3 although no Black pawn can take.
  const ScidBoard start = ScidBoard::standard();
  // Squares count from a1 = 0, rank by rank, so e2 = 1 × 8 + 4 = 12 and e4 = 3 × 8 + 4 = 28.
  const auto e4 = start.play({ScidMove::Kind::kNormal, std::nullopt, 12, 28});
  ASSERT_TRUE(e4.has_value());
  EXPECT_EQ(e4->to_fen(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  // A capture on h8 clears Black's king-side right whatever captures.
  const auto b = ScidBoard::from_fen("r3k2r/8/8/8/8/8/8/4K2R w kq - 0 1");
  // The rook goes from h1 (7) to h8 (63) and captures on h8; White held no rights, so only Black's
  // q survives.
  const auto bxh8 = b->play({ScidMove::Kind::kNormal, std::nullopt, 7, 63});
  ASSERT_TRUE(bxh8.has_value());
  EXPECT_EQ(bxh8->to_fen(), "r3k2R/8/8/8/8/8/8/4K3 b q - 0 1");
  // play refuses an empty square, a piece of the side not to move, and an illegal move.
  EXPECT_FALSE(start.play({ScidMove::Kind::kNormal, std::nullopt, 20, 28}).has_value());
  EXPECT_FALSE(start.play({ScidMove::Kind::kNormal, std::nullopt, 52, 36}).has_value());
  EXPECT_FALSE(start.play({ScidMove::Kind::kNormal, std::nullopt, 12, 36}).has_value());
  // No move captures a king, even in a position where one stands attacked by the side to move.
  const auto attacked = ScidBoard::from_fen("4k3/8/8/8/8/8/8/4KR2 b - - 0 1");
  const auto capture_king = ScidBoard::from_fen("4k3/8/8/8/8/8/8/4K2r b - - 0 1");
  ASSERT_TRUE(capture_king.has_value());
  // Square 4 is e1, where the White king stands within reach of the Black rook on h1.
  for (const ScidMove& m : capture_king->legal_moves()) EXPECT_NE(m.to, 4) << int(m.from);
  EXPECT_FALSE(capture_king->apply({ScidMove::Kind::kNormal, std::nullopt, 7, 4}).has_value());
  // This position is only required to parse, since a side to move that is attacked by nobody is an
  // ordinary position.
  EXPECT_TRUE(attacked.has_value());
}

TEST(ScidBoard, San) {
  struct Case {
    const char* fen;
    int from, to;
    ScidMove::Kind kind;
    std::optional<scid::ScidPieceType> promo;
    const char* san;
  };
  using K = ScidMove::Kind;
  // Nbd2 is told apart by file (knights on b1 and f3 both reach d2) and R1a3 and R5a3 by rank
  // (both rooks stand on the a-file). Qa1b2 needs the full square because a1 shares its file with
  // a3 and its rank with c1. The stalemating Qg6 carries no suffix.
  const std::vector<Case> cases = {
      {"4k3/8/8/8/8/5N2/8/1N2K3 w - - 0 1", 1, 11, K::kNormal, {}, "Nbd2"},
      {"4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", 0, 16, K::kNormal, {}, "R1a3"},
      {"4k3/8/8/R7/8/8/8/R3K3 w - - 0 1", 32, 16, K::kNormal, {}, "R5a3"},
      {"4k3/8/8/8/8/Q7/8/Q1Q1K3 w - - 0 1", 0, 9, K::kNormal, {}, "Qa1b2"},
      {"3rk3/4P3/8/8/8/8/8/4K3 w - - 0 1", 52, 59, K::kPromotion, scid::ScidPieceType::kQueen,
       "exd8=Q+"},
      {"7k/8/8/8/8/8/8/R3K3 w Q - 0 1", 4, 2, K::kCastling, {}, "O-O-O"},
      {"7k/8/6K1/8/8/8/8/R7 w - - 0 1", 0, 56, K::kNormal, {}, "Ra8#"},
      {"7k/8/8/6Q1/8/8/8/6K1 w - - 0 1", 38, 46, K::kNormal, {}, "Qg6"},  // stalemate
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", 36, 43, K::kEnPassant, {}, "exd6"},
  };
  for (const auto& c : cases) {
    const auto board = ScidBoard::from_fen(c.fen);
    ASSERT_TRUE(board.has_value()) << c.fen;
    const ScidMove m{c.kind, c.promo, static_cast<scid::ScidSquare>(c.from),
                     static_cast<scid::ScidSquare>(c.to)};
    // The move must be legal before san is asked for it, since the SAN describes it in the
    // position before the move.
    ASSERT_TRUE(board->play(m).has_value()) << c.fen;
    EXPECT_EQ(board->san(m), c.san) << c.fen;
  }
}

}  // namespace
