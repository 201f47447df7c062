// UCI move reading and writing in both castling modes, and the packed 16-bit move form.
#include "chess/uci.hpp"

#include <gtest/gtest.h>

#include "chess/fen.hpp"
#include "peers.hpp"

namespace {

using chess::CastlingMode;
using chess::ErrorCode;
using chess::MoveKind;

// The standard initial position, used for plain pawn and knight moves and for syntax errors.
constexpr const char* kUciStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// Only kings and rooks on their home squares, with all four castling rights, so White may castle
// to either side.
constexpr const char* kUciCastling = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";

// One read_uci case. Its position is read in `mode`. On success, `kind` and `written` give the
// expected move kind and the write_uci text. A null `written` means read_uci must fail with
// `error`.
struct UciCase {
  const char* fen;
  CastlingMode mode;
  const char* text;
  MoveKind kind;
  const char* written;  // write_uci of the move in the same mode, or nullptr for an error
  ErrorCode error;
};

// In standard mode the king-takes-rook text "e1h1" is also accepted and written back as the king's
// target "e1g1". In chess960 mode "e1g1" is accepted and written back as "e1h1", the rook's
// square.
const UciCase kUciCases[] = {
    {kUciStart, CastlingMode::standard, "e2e4", MoveKind::normal, "e2e4", {}},
    {kUciStart, CastlingMode::standard, "g1f3", MoveKind::normal, "g1f3", {}},
    {kUciStart, CastlingMode::standard, "e2e5", {}, nullptr, ErrorCode::illegal_move},
    {kUciStart, CastlingMode::standard, "e7e5", {}, nullptr, ErrorCode::illegal_move},
    {kUciStart, CastlingMode::standard, "e2e4q", {}, nullptr, ErrorCode::illegal_move},
    {kUciStart, CastlingMode::standard, "0000", {}, nullptr, ErrorCode::uci_syntax},
    {kUciStart, CastlingMode::standard, "E2E4", {}, nullptr, ErrorCode::uci_syntax},
    {kUciStart, CastlingMode::standard, "e2e4 ", {}, nullptr, ErrorCode::uci_syntax},
    {kUciStart, CastlingMode::standard, "e2", {}, nullptr, ErrorCode::uci_syntax},
    {kUciStart, CastlingMode::standard, "e7e8k", {}, nullptr, ErrorCode::uci_syntax},
    {kUciStart, CastlingMode::standard, "e2e4Q", {}, nullptr, ErrorCode::uci_syntax},
    {kUciCastling, CastlingMode::standard, "e1g1", MoveKind::castling, "e1g1", {}},
    {kUciCastling, CastlingMode::standard, "e1c1", MoveKind::castling, "e1c1", {}},
    {kUciCastling, CastlingMode::standard, "e1h1", MoveKind::castling, "e1g1", {}},
    {kUciCastling, CastlingMode::standard, "e1a1", MoveKind::castling, "e1c1", {}},
    {kUciCastling, CastlingMode::chess960, "e1h1", MoveKind::castling, "e1h1", {}},
    {kUciCastling, CastlingMode::chess960, "e1g1", MoveKind::castling, "e1h1", {}},
    {kUciCastling, CastlingMode::standard, "e1b1", {}, nullptr, ErrorCode::illegal_move},
    {kUciCastling, CastlingMode::standard, "e1f1", MoveKind::normal, "e1f1", {}},
    // Chess960: a king next to its rook; the one-square step to c1 stays a king move.
    {"4k3/8/8/8/8/8/8/1RK5 w B - 0 1",
     CastlingMode::chess960,
     "c1b1",
     MoveKind::castling,
     "c1b1",
     {}},
    {"4k3/8/8/8/8/8/8/2RK4 w C - 0 1",
     CastlingMode::chess960,
     "d1c1",
     MoveKind::castling,
     "d1c1",
     {}},
    {"4k3/8/8/8/8/8/8/1R1K4 w B - 0 1",
     CastlingMode::chess960,
     "d1c1",
     MoveKind::normal,
     "d1c1",
     {}},
    {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1",
     CastlingMode::standard,
     "b7b8n",
     MoveKind::promotion,
     "b7b8n",
     {}},
    {"4k3/1P6/8/8/8/8/8/4K3 w - - 0 1",
     CastlingMode::standard,
     "b7b8",
     {},
     nullptr,
     ErrorCode::illegal_move},
    {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2",
     CastlingMode::standard,
     "e5d6",
     MoveKind::en_passant,
     "e5d6",
     {}},
};

// read_uci is given only the position, so the castling mode reaches it through read_fen. write_uci
// is given the mode explicitly.
TEST(Uci, ReadAndWrite) {
  for (const auto& c : kUciCases) {
    auto pos = chess::read_fen(c.fen, c.mode);
    ASSERT_TRUE(pos) << c.fen;
    auto move = chess::read_uci(*pos, c.text);
    // A non-null `written` doubles as the flag that the case must succeed.
    if (c.written) {
      ASSERT_TRUE(move) << c.text << " in " << c.fen;
      EXPECT_EQ(move->kind(), c.kind) << c.text;
      EXPECT_EQ(chess::write_uci(*move, c.mode), c.written) << c.text;
    } else {
      ASSERT_FALSE(move) << c.text << " in " << c.fen;
      EXPECT_EQ(move.error().code, c.error) << c.text;
    }
  }
}

TEST(PackedMove, CastlingIsTheKingTargetOrTheRookSquare) {
  auto pos = chess::read_fen(kUciCastling);
  ASSERT_TRUE(pos);
  auto castle = chess::read_uci(*pos, "e1g1");
  ASSERT_TRUE(castle);
  // In the packed form, bits 0–5 hold the from-square and bits 6–11 the to-square, counting a1 as
  // 0. So e1 is 4, g1 is 6 and h1 is 7. Standard mode packs the king's target and chess960 mode
  // the rook's square.
  EXPECT_EQ(chess::pack_move(*castle, CastlingMode::standard), 4 | (6 << 6));
  EXPECT_EQ(chess::pack_move(*castle, CastlingMode::chess960), 4 | (7 << 6));
  // Either form reads back as the castling move.
  EXPECT_EQ(chess::unpack_move(*pos, 4 | (6 << 6)), *castle);
  EXPECT_EQ(chess::unpack_move(*pos, 4 | (7 << 6)), *castle);

  auto promo = chess::read_fen("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
  ASSERT_TRUE(promo);
  // Squares count rank times 8 plus file. b7 is 6*8+1 = 49 and b8 is 7*8+1 = 57.
  std::uint16_t b7b8 = 49 | (57 << 6);
  // Bits 12–14 carry the promotion piece. Here 5 reads back as a queen and 2 as a knight.
  EXPECT_EQ(chess::write_uci(*chess::unpack_move(*promo, b7b8 | (5 << 12)), CastlingMode::standard),
            "b7b8q");
  EXPECT_EQ(chess::write_uci(*chess::unpack_move(*promo, b7b8 | (2 << 12)), CastlingMode::standard),
            "b7b8n");
}

TEST(PackedMove, RefusesBitsThatAreNeverWritten) {
  auto promo = chess::read_fen("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
  ASSERT_TRUE(promo);
  std::uint16_t b7b8 = 49 | (57 << 6);
  // These codes in bits 12–14 are refused as malformed, before any legality check of the move.
  for (int code : {1, 6, 7}) {
    auto m = chess::unpack_move(*promo, static_cast<std::uint16_t>(b7b8 | (code << 12)));
    ASSERT_FALSE(m) << code;
    EXPECT_EQ(m.error().code, ErrorCode::packed_syntax);
  }
  // A word with only bit 15 set is refused as malformed as well.
  auto null_move = chess::unpack_move(*promo, 0x8000);
  ASSERT_FALSE(null_move);
  EXPECT_EQ(null_move.error().code, ErrorCode::packed_syntax);
  // Without promotion bits the pawn step to b8 is well-formed but matches no legal move, so the
  // error is illegal_move rather than packed_syntax.
  auto missing = chess::unpack_move(*promo, b7b8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::illegal_move);
}

// Every legal move of positions met in random games survives packing and UCI in both modes.
TEST(PackedMove, RoundTripsInBothModes) {
  // A fixed seed keeps the random games, and so any failure, repeatable.
  chess_test::Rng rng{4103};
  int checked = 0;
  for (int game = 0; game < 60; ++game) {
    // Odd games use chess960 mode from one of the 960 start positions picked at random. Even games
    // use the standard start in standard mode.
    CastlingMode mode = game % 2 ? CastlingMode::chess960 : CastlingMode::standard;
    auto start =
        chess::read_fen(mode == CastlingMode::chess960
                            ? chess_test::chess960_start_fen(static_cast<int>(rng.below(960)))
                            : std::string(chess::kInitialFen),
                        mode);
    ASSERT_TRUE(start);
    chess::Position pos = *start;
    for (int ply = 0; ply < 150; ++ply) {
      chess::MoveList moves = pos.legal_moves();
      // No legal moves (mate or stalemate) ends the game before 150 plies.
      if (moves.empty()) break;
      for (chess::Move m : moves) {
        // Every legal move of the position is checked through both round trips before one of them,
        // picked at random, is played.
        EXPECT_EQ(chess::unpack_move(pos, chess::pack_move(m, mode)), m);
        EXPECT_EQ(chess::read_uci(pos, chess::write_uci(m, mode)), m);
        ++checked;
      }
      pos.play(moves[rng.below(moves.size())]);
    }
  }
  // A lower bound on the moves checked guards against games that end almost at once leaving the
  // loops nearly empty.
  EXPECT_GT(checked, 100000);
}

}  // namespace
