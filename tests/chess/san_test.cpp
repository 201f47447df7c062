// SAN reading (syntax and the strict resolver) and writing, by tables of cases.
#include "chess/san.hpp"

#include <gtest/gtest.h>

#include "chess/fen.hpp"
#include "chess/uci.hpp"

namespace {

using chess::CastlingMode;
using chess::ErrorCode;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
// Knights on b1 and f1 both reach d2, so Nd2 and N1d2 are ambiguous, while c3 is reached only from
// b1 and Nc3 needs no qualifier.
constexpr const char* kTwoKnights = "4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1";
// Rooks on a5 and a1 share the a-file and both reach a3, so only a rank (R1a3, R5a3) separates
// them and Raa3 stays ambiguous.
constexpr const char* kTwoRooks = "4k3/8/8/R7/8/8/8/R3K3 w - - 0 1";
// The b7 pawn can push to b8 or take the rook on a8, and either way it must name a promotion
// piece.
constexpr const char* kPromotion = "r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1";
// The d6 field lets the e5 pawn take en passant as exd6, besides the plain push to e6.
constexpr const char* kEnPassant = "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2";
// In chess960 mode the same castling is written as the king taking its own rook, so O-O reads back
// as e1h1 rather than e1g1.
constexpr const char* kCastling = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
// The h4 bishop pins the g3 knight to the e1 king, so of the two knights that reach e4 only the c3
// one may move: Ne4 resolves to it, and Nge4 is an illegal move rather than an ambiguity.
constexpr const char* kPinnedKnight = "4k3/8/8/8/7b/2N3N1/8/4K3 w - - 0 1";

// One row of the resolver table; error is compared only when uci is null, so success rows leave it
// value-initialized with {}.
struct ReadCase {
  const char* fen;
  CastlingMode mode;
  const char* san;
  const char* uci;  // expected move in the mode's UCI form, or nullptr for an error
  ErrorCode error;
};

// The resolver keeps its failures apart: a capture mark on a move to an empty square (Nxf3, exe6)
// is capture_mark, a pawn capture without x (ed6) or castling with zeros is san_syntax, and a
// qualifier naming a piece that cannot make the move (Nbf3) is illegal_move.
const ReadCase kReadCases[] = {
    {kStart, CastlingMode::standard, "e4", "e2e4", {}},
    {kStart, CastlingMode::standard, "Nf3", "g1f3", {}},
    {kStart, CastlingMode::standard, "Nf3+", "g1f3", {}},  // check marks are not verified
    {kStart, CastlingMode::standard, "Nf3#", "g1f3", {}},
    {kStart, CastlingMode::standard, "Ngf3", "g1f3", {}},
    {kStart, CastlingMode::standard, "N1f3", "g1f3", {}},
    {kStart, CastlingMode::standard, "Ng1f3", "g1f3", {}},
    {kStart, CastlingMode::standard, "e5", nullptr, ErrorCode::illegal_move},
    {kStart, CastlingMode::standard, "Nf4", nullptr, ErrorCode::illegal_move},
    {kStart, CastlingMode::standard, "Nbf3", nullptr, ErrorCode::illegal_move},
    {kStart, CastlingMode::standard, "Nxf3", nullptr, ErrorCode::capture_mark},
    {kStart, CastlingMode::standard, "exd3", nullptr, ErrorCode::illegal_move},
    {kStart, CastlingMode::standard, "O-O", nullptr, ErrorCode::illegal_move},
    {kStart, CastlingMode::standard, "0-0", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "nf3", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "Pe4", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "e4!", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "e4++", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "--", nullptr, ErrorCode::san_syntax},
    {kStart, CastlingMode::standard, "Z0", nullptr, ErrorCode::san_syntax},
    {kTwoKnights, CastlingMode::standard, "Nd2", nullptr, ErrorCode::ambiguous_move},
    {kTwoKnights, CastlingMode::standard, "N1d2", nullptr, ErrorCode::ambiguous_move},
    {kTwoKnights, CastlingMode::standard, "Nbd2", "b1d2", {}},
    {kTwoKnights, CastlingMode::standard, "Nfd2", "f1d2", {}},
    {kTwoKnights, CastlingMode::standard, "Nf1d2", "f1d2", {}},
    {kTwoKnights, CastlingMode::standard, "Nc3", "b1c3", {}},
    {kTwoRooks, CastlingMode::standard, "Ra3", nullptr, ErrorCode::ambiguous_move},
    {kTwoRooks, CastlingMode::standard, "Raa3", nullptr, ErrorCode::ambiguous_move},
    {kTwoRooks, CastlingMode::standard, "R1a3", "a1a3", {}},
    {kTwoRooks, CastlingMode::standard, "R5a3", "a5a3", {}},
    {kPromotion, CastlingMode::standard, "b8=Q", "b7b8q", {}},
    {kPromotion, CastlingMode::standard, "b8=N", "b7b8n", {}},
    {kPromotion, CastlingMode::standard, "bxa8=R+", "b7a8r", {}},
    {kPromotion, CastlingMode::standard, "b8", nullptr, ErrorCode::missing_promotion},
    {kPromotion, CastlingMode::standard, "bxa8", nullptr, ErrorCode::missing_promotion},
    {kPromotion, CastlingMode::standard, "b8Q", nullptr, ErrorCode::san_syntax},
    {kPromotion, CastlingMode::standard, "b8=K", nullptr, ErrorCode::san_syntax},
    {kPromotion, CastlingMode::standard, "Kd2=Q", nullptr, ErrorCode::san_syntax},
    {kPromotion, CastlingMode::standard, "b8=Q", "b7b8q", {}},
    {kEnPassant, CastlingMode::standard, "exd6", "e5d6", {}},
    {kEnPassant, CastlingMode::standard, "e6", "e5e6", {}},
    {kEnPassant, CastlingMode::standard, "ed6", nullptr, ErrorCode::san_syntax},
    {kEnPassant, CastlingMode::standard, "exe6", nullptr, ErrorCode::capture_mark},
    {kEnPassant, CastlingMode::standard, "e6=Q", nullptr, ErrorCode::illegal_move},
    {kCastling, CastlingMode::standard, "O-O", "e1g1", {}},
    {kCastling, CastlingMode::standard, "O-O-O", "e1c1", {}},
    {kCastling, CastlingMode::standard, "O-O-O+", "e1c1", {}},
    {kCastling, CastlingMode::standard, "Kg1", nullptr, ErrorCode::illegal_move},
    {kCastling, CastlingMode::standard, "Kc1", nullptr, ErrorCode::illegal_move},
    {kCastling, CastlingMode::standard, "Kxh1", nullptr, ErrorCode::illegal_move},
    {kCastling, CastlingMode::standard, "Kf1", "e1f1", {}},
    {kCastling, CastlingMode::chess960, "O-O", "e1h1", {}},
    {"r3k2r/8/8/8/8/8/8/1R2K1R1 w GB - 0 1", CastlingMode::chess960, "O-O", "e1g1", {}},
    {"r3k2r/8/8/8/8/8/8/1R2K1R1 w GB - 0 1", CastlingMode::chess960, "O-O-O", "e1b1", {}},
    // The king would land on g1, which the rook on g8 sees once the castling rook has left.
    {"1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb - 0 1", CastlingMode::chess960, "O-O", nullptr,
     ErrorCode::illegal_move},
    {"r5k1/8/8/8/8/8/8/5RK1 w F - 0 1", CastlingMode::chess960, "O-O-O", "g1f1", {}},
    {"r5k1/8/8/8/8/8/8/5RK1 w F - 0 1", CastlingMode::chess960, "Kf2", "g1f2", {}},
    {kPinnedKnight, CastlingMode::standard, "Ne4", "c3e4", {}},
    {kPinnedKnight, CastlingMode::standard, "Nge4", nullptr, ErrorCode::illegal_move},
};

// Each position is read in its row's castling mode, and a resolved move is compared through its
// UCI text in that mode, so chess960 castling shows as king-to-rook.
TEST(SanRead, Table) {
  for (const auto& c : kReadCases) {
    auto pos = chess::read_fen(c.fen, c.mode);
    ASSERT_TRUE(pos) << c.fen;
    auto move = chess::read_san(*pos, c.san);
    if (c.uci) {
      // gtest builds the streamed message only when the assertion fails, so move.error() is read
      // here only when move holds no value, and in the other branch *move only when it holds one.
      ASSERT_TRUE(move) << c.san << " in " << c.fen << ": " << move.error().message;
      EXPECT_EQ(chess::write_uci(*move, c.mode), c.uci) << c.san << " in " << c.fen;
    } else {
      ASSERT_FALSE(move) << c.san << " in " << c.fen << " gave " << chess::write_uci(*move, c.mode);
      EXPECT_EQ(move.error().code, c.error) << c.san << " in " << c.fen;
    }
  }
}

// Expected result of parse_san on a raw token; length counts the move without its check or mate
// mark, which goes to suffix instead, so Qxf7# gives 4 and mate.
struct ParseCase {
  const char* text;
  std::size_t length;  // bytes of the move; 0 when nothing reads
  chess::SanSuffix suffix;
  const char* as_read;  // write_san_as_read of the result
};

// parse_san reads the longest move at the start of a token and leaves the rest to the caller.
const ParseCase kParseCases[] = {
    {"e4", 2, chess::SanSuffix::none, "e4"},
    {"e4!?", 2, chess::SanSuffix::none, "e4"},
    {"e4+!", 2, chess::SanSuffix::check, "e4+"},
    {"Qxf7#", 4, chess::SanSuffix::mate, "Qxf7#"},
    {"Ng1f3,", 5, chess::SanSuffix::none, "Ng1f3"},
    {"Nf3x", 3, chess::SanSuffix::none, "Nf3"},
    {"exd8=Q+", 6, chess::SanSuffix::check, "exd8=Q+"},
    {"e8=", 2, chess::SanSuffix::none, "e8"},
    {"O-O-O#", 5, chess::SanSuffix::mate, "O-O-O#"},
    {"O-O-", 3, chess::SanSuffix::none, "O-O"},
    {"Rd1d8", 5, chess::SanSuffix::none, "Rd1d8"},
    {"Kxh1", 4, chess::SanSuffix::none, "Kxh1"},
    {"N", 0, chess::SanSuffix::none, nullptr},
    {"x4", 0, chess::SanSuffix::none, nullptr},
    {"e9", 0, chess::SanSuffix::none, nullptr},
    {"O-0", 0, chess::SanSuffix::none, nullptr},
};

// Text that cannot extend a move is left unread: e4!? stops at 2, Nf3x at 3, e8= at 2 and O-O- at
// 3, while a token whose start is no move at all (N, x4, e9, O-0) gives no result.
TEST(SanParse, ReadsTheLongestMoveAtTheStart) {
  for (const auto& c : kParseCases) {
    auto san = chess::parse_san(c.text);
    if (c.length == 0) {
      EXPECT_FALSE(san) << c.text;
      continue;
    }
    ASSERT_TRUE(san) << c.text;
    EXPECT_EQ(san->length, c.length) << c.text;
    EXPECT_EQ(san->suffix, c.suffix) << c.text;
    // write_san_as_read echoes the move as it was typed, keeping a redundant qualifier such as
    // Ng1f3 and the suffix mark, but no annotation after it.
    EXPECT_EQ(chess::write_san_as_read(*san), c.as_read) << c.text;
  }
}

// Expected writer output for one move, once with its check or mate mark and once as written under
// SanMarks::without_check.
struct WriteCase {
  const char* fen;
  CastlingMode mode;
  const char* uci;
  const char* san;
  const char* san_without_check;
};

// The standard form, frozen: stored games are rebuilt from it.
const WriteCase kWriteCases[] = {
    {kStart, CastlingMode::standard, "e2e4", "e4", "e4"},
    {kStart, CastlingMode::standard, "g1f3", "Nf3", "Nf3"},
    {kTwoKnights, CastlingMode::standard, "b1d2", "Nbd2", "Nbd2"},
    {kTwoKnights, CastlingMode::standard, "b1c3", "Nc3", "Nc3"},
    {kTwoRooks, CastlingMode::standard, "a1a3", "R1a3", "R1a3"},
    {kTwoRooks, CastlingMode::standard, "a5a8", "Ra8+", "Ra8"},
    {"8/8/8/5k2/Q6Q/8/8/Q3K3 w - - 0 1", CastlingMode::standard, "a1d4", "Q1d4", "Q1d4"},
    {"8/8/8/5k2/Q6Q/8/8/Q3K3 w - - 0 1", CastlingMode::standard, "a4d4", "Qa4d4", "Qa4d4"},
    {"8/8/8/5k2/Q6Q/8/8/Q3K3 w - - 0 1", CastlingMode::standard, "h4d4", "Qhd4", "Qhd4"},
    {kPinnedKnight, CastlingMode::standard, "c3e4", "Ne4", "Ne4"},
    {kPromotion, CastlingMode::standard, "b7a8q", "bxa8=Q+", "bxa8=Q"},
    {kPromotion, CastlingMode::standard, "b7b8n", "b8=N", "b8=N"},
    {kEnPassant, CastlingMode::standard, "e5d6", "exd6", "exd6"},
    {kCastling, CastlingMode::standard, "e1g1", "O-O", "O-O"},
    {kCastling, CastlingMode::standard, "e1c1", "O-O-O", "O-O-O"},
    {kCastling, CastlingMode::standard, "a1a8", "Rxa8+", "Rxa8"},
    {"1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb - 0 1", CastlingMode::chess960, "e1b1", "O-O-O", "O-O-O"},
    {"r1bqkb1r/pppp1ppp/2n2n2/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR w KQkq - 4 4", CastlingMode::standard,
     "h5f7", "Qxf7#", "Qxf7"},
    {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", CastlingMode::standard, "e1c1", "O-O-O", "O-O-O"},
    {"3k4/8/8/8/8/8/8/R3K2R w KQ - 0 1", CastlingMode::standard, "e1c1", "O-O-O+", "O-O-O"},
};

// The queens on a1, a4 and h4 all reach d4: a1 shares its file with a4 so it gets a rank (Q1d4),
// h4 is alone on its file so a file suffices (Qhd4), and a4 shares both file and rank so it gets
// the full square (Qa4d4).
TEST(SanWrite, Table) {
  for (const auto& c : kWriteCases) {
    auto pos = chess::read_fen(c.fen, c.mode);
    ASSERT_TRUE(pos) << c.fen;
    // Moves enter as UCI text in the position's own castling form, so the chess960 row names e1b1
    // for long castling with the b1 rook.
    auto move = chess::read_uci(*pos, c.uci);
    ASSERT_TRUE(move) << c.uci << " in " << c.fen;
    EXPECT_EQ(chess::write_san(*pos, *move), c.san) << c.uci << " in " << c.fen;
    EXPECT_EQ(chess::write_san(*pos, *move, chess::SanMarks::without_check), c.san_without_check)
        << c.uci << " in " << c.fen;
    // What the writer writes, the resolver reads back to the same move.
    auto back = chess::read_san(*pos, c.san);
    // The SAN with its check mark reads back because the resolver does not verify check marks;
    // here the comparison is of Move values, not of UCI text.
    ASSERT_TRUE(back) << c.san;
    EXPECT_EQ(*back, *move) << c.san;
  }
}

}  // namespace
