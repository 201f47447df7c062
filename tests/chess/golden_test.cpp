// Frozen behaviour: stored games are rebuilt from the SAN writer and judged again by the FEN
// validator and the move resolver, so their output must never change. A digest over everything
// they produce for a fixed set of random games (checked against chess.js and chessops by the
// oracle tests) catches any change; the tables in the other tests show the individual forms.
#include <gtest/gtest.h>

#include "chess/fen.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"
#include "peers.hpp"

namespace {

using chess::CastlingMode;

struct Digest {
  std::uint64_t value = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  void add(std::string_view text) {
    for (unsigned char c : text) {
      value ^= c;
      value *= 0x100000001b3ull;
    }
    value ^= 0xff;  // separator
    value *= 0x100000001b3ull;
  }
};

// The SAN with every disambiguation written out (Ng1f3, exd5 stays), which the resolver must
// read as the same move.
std::string fully_disambiguated(const chess::Position& pos, chess::Move m) {
  std::string san = chess::write_san(pos, m, chess::SanMarks::without_check);
  if (m.is_castling() || pos.moved_piece(m) == chess::PieceType::pawn) return san;
  std::string out(1, san[0]);
  out += chess::square_name(m.from());
  if (pos.is_capture(m)) out += 'x';
  out += chess::square_name(m.to());
  return out;
}

std::uint64_t digest_of_games(CastlingMode mode, std::uint64_t seed) {
  Digest d;
  for (const auto& game : chess_test::random_games(mode, 300, 160, seed)) {
    chess::Position pos = game.start;
    d.add(chess::write_fen(pos));
    for (chess::Move m : game.moves) {
      std::string san = chess::write_san(pos, m);
      d.add(san);
      d.add(chess::write_san(pos, m, chess::SanMarks::without_check));
      d.add(chess::write_uci(m, mode));
      d.add(std::to_string(chess::pack_move(m, mode)));
      EXPECT_EQ(chess::read_san(pos, san), m) << san << " in " << chess::write_fen(pos);
      std::string full = fully_disambiguated(pos, m);
      EXPECT_EQ(chess::read_san(pos, full), m) << full << " in " << chess::write_fen(pos);
      pos.play(m);
      d.add(chess::write_fen(pos));
      d.add(chess::position_key(pos));
    }
  }
  return d.value;
}

// The games are the first 300 of each oracle test's games (same generator and seed).
TEST(Golden, StandardGamesDigest) {
  EXPECT_EQ(digest_of_games(CastlingMode::standard, 1), 15907855688758049447ull);
}

TEST(Golden, Chess960GamesDigest) {
  EXPECT_EQ(digest_of_games(CastlingMode::chess960, 2), 14949284037801488901ull);
}

}  // namespace
