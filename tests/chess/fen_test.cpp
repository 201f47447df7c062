// FEN reading, set-up validation and writing, by a table of set-ups.
#include "chess/fen.hpp"

#include <gtest/gtest.h>

namespace {

using chess::CastlingMode;
using chess::ErrorCode;

// One row of the table: the input text, the castling mode it is read in, and either the expected
// written text or the expected error code.
struct FenCase {
  const char* name;
  const char* fen;
  // The same mode is used again when the written text is read back.
  CastlingMode mode;
  const char* written;  // what write_fen gives back, or nullptr when the set-up is refused
  // Only checked when written is nullptr; accepted rows leave it value-initialised.
  ErrorCode error;
};

// Accepted rows show the writer's normal form: white space collapsed, rights written as KQkq
// whenever they name each side's outermost rook, whether given as K/Q or as file letters in any
// order, and as file letters such as GBgb only for inner rooks. An en passant square survives only
// if a capture onto it is legal, so it is dropped when no pawn stands beside the moved pawn or the
// capture would open a rank onto the king. Move number 0 is written as 1, and counters up to
// 4294967295 survive.
const FenCase kCases[] = {
    {"start",
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     CastlingMode::standard,
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     {}},
    {"runs of white space",
     "  rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR \t w  KQkq - 0 1\n",
     CastlingMode::standard,
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     {}},
    {"Shredder letters",
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w HAha - 0 1",
     CastlingMode::standard,
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     {}},
    {"rights in any order",
     "r3k2r/8/8/8/8/8/8/R3K2R b qkQK - 7 30",
     CastlingMode::standard,
     "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 7 30",
     {}},
    {"Chess960 outermost rooks",
     "1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb - 0 1",
     CastlingMode::chess960,
     "1r2k1r1/8/8/8/8/8/8/1R2K1R1 w KQkq - 0 1",
     {}},
    {"X-FEN inner rooks",
     "rr2k1rr/8/8/8/8/8/8/RR2K1RR w BGbg - 0 1",
     CastlingMode::chess960,
     "rr2k1rr/8/8/8/8/8/8/RR2K1RR w GBgb - 0 1",
     {}},
    {"X-FEN K means the outermost rook",
     "rr2k1rr/8/8/8/8/8/8/RR2K1RR w Kk - 0 1",
     CastlingMode::chess960,
     "rr2k1rr/8/8/8/8/8/8/RR2K1RR w Kk - 0 1",
     {}},
    {"Chess960 start",
     "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
     CastlingMode::chess960,
     "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w KQkq - 2 9",
     {}},
    {"en passant that can be taken",
     "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
     CastlingMode::standard,
     "rnbqkbnr/ppp1pppp/8/8/3pP3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 3",
     {}},
    {"en passant nobody can take",
     "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
     CastlingMode::standard,
     "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
     {}},
    {"en passant pinned along the rank",
     "8/8/8/8/k2Pp2Q/8/8/3K4 b - d3 0 1",
     CastlingMode::standard,
     "8/8/8/8/k2Pp2Q/8/8/3K4 b - - 0 1",
     {}},
    // Puzzle collections write move number 0; it reads as 1, as in the widely used readers.
    {"move number zero",
     "r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 0",
     CastlingMode::standard,
     "r2qkb1r/pp2nppp/3p4/2pNN1B1/2BnP3/3P4/PPP2PPP/R2bK2R w KQkq - 1 1",
     {}},
    {"move number zero, Black to move",
     "4k3/8/8/8/8/8/8/4K3 b - - 0 0",
     CastlingMode::chess960,
     "4k3/8/8/8/8/8/8/4K3 b - - 0 1",
     {}},
    {"large counters",
     "4k3/8/8/8/8/8/8/4K3 w - - 4294967295 4294967295",
     CastlingMode::standard,
     "4k3/8/8/8/8/8/8/4K3 w - - 4294967295 4294967295",
     {}},

    {"no white king", "4k3/8/8/8/8/8/8/8 w - - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::king_count},
    {"no kings", "8/8/8/8/8/8/8/8 w - - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::king_count},
    {"two white kings", "4k3/8/8/8/8/8/8/3KK3 w - - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::king_count},
    {"pawn on the last rank", "P3k3/8/8/8/8/8/8/4K3 w - - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::pawn_on_back_rank},
    {"pawn on the first rank", "4k3/8/8/8/8/8/8/p3K3 b - - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::pawn_on_back_rank},
    {"side not to move in check", "4k3/4Q3/8/8/8/8/8/4K3 w - - 0 1", CastlingMode::standard,
     nullptr, ErrorCode::opponent_in_check},
    {"right without its rook", "4k3/8/8/8/8/8/8/4K3 w K - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::castling_rights},
    {"right for a missing rook", "r3k2r/8/8/8/8/8/8/R3K3 w KQkq - 0 1", CastlingMode::standard,
     nullptr, ErrorCode::castling_rights},
    {"king off its back rank", "4k3/8/8/8/8/8/4K3/R6R w KQ - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::castling_rights},
    {"Chess960 placement in standard mode", "rk5r/8/8/8/8/8/8/RK5R w KQkq - 0 1",
     CastlingMode::standard, nullptr, ErrorCode::castling_rights},
    {"inner rook in standard mode", "4k3/8/8/8/8/8/8/4K1R1 w G - 0 1", CastlingMode::standard,
     nullptr, ErrorCode::castling_rights},
    {"Shredder letter on a knight", "4k3/8/8/8/8/8/8/4K1NR w G - 0 1", CastlingMode::chess960,
     nullptr, ErrorCode::castling_rights},
    {"Shredder letter on an enemy rook", "4k3/8/8/8/8/8/8/4K2r w H - 0 1", CastlingMode::chess960,
     nullptr, ErrorCode::castling_rights},
    {"the same right twice", "r3k2r/8/8/8/8/8/8/R3K2R w KH - 0 1", CastlingMode::standard, nullptr,
     ErrorCode::fen_syntax},
    {"castling letter that is no file", "r3k2r/8/8/8/8/8/8/R3K2R w KX - 0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"en passant without a pawn", "4k3/8/8/8/8/8/8/4K3 w - e6 0 1", CastlingMode::standard, nullptr,
     ErrorCode::en_passant},
    {"en passant on the wrong rank", "4k3/8/8/8/4p3/8/8/4K3 w - e3 0 1", CastlingMode::standard,
     nullptr, ErrorCode::en_passant},
    {"en passant for the side to move", "4k3/8/8/4P3/8/8/8/4K3 w - e6 0 1", CastlingMode::standard,
     nullptr, ErrorCode::en_passant},
    {"en passant onto an occupied square", "4k3/8/4n3/4p3/8/8/8/4K3 w - e6 0 1",
     CastlingMode::standard, nullptr, ErrorCode::en_passant},
    {"five fields", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"seven fields", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"empty", "", CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"unknown piece", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w KQkq - 0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"nine files", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR1 w KQkq - 0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"seven ranks", "rnbqkbnr/pppppppp/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"side in upper case", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR W KQkq - 0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"en passant off the board", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e9 0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"negative clock", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - -1 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"clock too large", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 4294967296 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
    {"plus sign", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - +0 1",
     CastlingMode::standard, nullptr, ErrorCode::fen_syntax},
};

// Runs every row in one test; an ASSERT failure returns from the whole test, so rows after a
// failing one go unchecked.
TEST(Fen, ReadValidateWrite) {
  for (const auto& c : kCases) {
    auto pos = chess::read_fen(c.fen, c.mode);
    // A non-null written marks a row that must be accepted.
    if (c.written) {
      ASSERT_TRUE(pos) << c.name << ": " << pos.error().message;
      EXPECT_EQ(chess::write_fen(*pos), c.written) << c.name;
      // The writer's text reads back to the same position.
      auto again = chess::read_fen(chess::write_fen(*pos), c.mode);
      ASSERT_TRUE(again) << c.name;
      // The written text must read back to the same text, so the normal form holds after a second
      // pass; the Shredder row's KQkq, for one, reads back as KQkq.
      EXPECT_EQ(chess::write_fen(*again), c.written) << c.name;
    } else {
      // The streamed text is built only when the assertion fails, that is when pos holds a
      // position, so write_fen(*pos) then shows what was wrongly accepted.
      ASSERT_FALSE(pos) << c.name << " was accepted as " << chess::write_fen(*pos);
      // Rejected rows group by cause: king_count, pawn_on_back_rank and opponent_in_check for
      // impossible placements; castling_rights for a right whose king or rook is missing or out of
      // place for the mode; en_passant for a square with no matching pawn, on the wrong rank or
      // occupied; fen_syntax for text that does not parse, including a right given twice (K and H
      // both name the h-file rook), counters outside 0 to 4294967295, or a leading plus sign.
      EXPECT_EQ(pos.error().code, c.error) << c.name << ": " << pos.error().message;
      // Each refusal must also say why in its message.
      EXPECT_FALSE(pos.error().message.empty());
    }
  }
}

// Plays 1.e4 from the initial position: make_square(4, 1) to make_square(4, 3) is the e-pawn's
// double step, as the expected board shows.
TEST(Fen, PositionKeyIsTheFirstFourFields) {
  auto pos = chess::read_fen(chess::kInitialFen);
  ASSERT_TRUE(pos);
  pos->play(chess::Move::normal(chess::make_square(4, 1), chess::make_square(4, 3)));
  // The key keeps board, side, rights and en passant but drops both counters; the en passant field
  // is - because no black pawn can take, the rule the table checks.
  EXPECT_EQ(chess::position_key(*pos), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -");
  // The half-move clock is 0 after the pawn move, and the move number stays 1 after White's move.
  EXPECT_EQ(chess::write_fen(*pos), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
}

TEST(Fen, DefaultPositionIsTheInitialPosition) {
  // A default-constructed Position writes the initial FEN.
  EXPECT_EQ(chess::write_fen(chess::Position{}), chess::kInitialFen);
  // A Chess960-mode initial position writes the same text, since its rooks are outermost and their
  // rights come out as KQkq.
  EXPECT_EQ(chess::write_fen(chess::Position::initial(CastlingMode::chess960)), chess::kInitialFen);
}

}  // namespace
