// Game-end states and what playing a move does to the counters and castling rights.
#include <gtest/gtest.h>

#include "chess/fen.hpp"
#include "chess/uci.hpp"

namespace {

struct EndCase {
  const char* fen;
  bool check;
  bool checkmate;
  bool stalemate;
};

const EndCase kEnds[] = {
    {"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", true, true, false},
    {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", false, false, true},
    {"7k/8/6K1/8/8/8/8/7Q b - - 0 1", true, false, false},
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false, false, false},
    // Double check by rook and knight: the king escapes to d7 or e7.
    {"4k2R/8/3N4/8/8/8/8/4K3 b - - 0 1", true, false, false},
    // The same with the escape squares covered by a queen: mate.
    {"4k2R/Q7/3N4/8/8/8/8/4K3 b - - 0 1", true, true, false},
};

TEST(Position, CheckCheckmateStalemate) {
  for (const auto& c : kEnds) {
    auto pos = chess::read_fen(c.fen);
    ASSERT_TRUE(pos) << c.fen;
    EXPECT_EQ(pos->in_check(), c.check) << c.fen;
    EXPECT_EQ(pos->is_checkmate(), c.checkmate) << c.fen;
    EXPECT_EQ(pos->is_stalemate(), c.stalemate) << c.fen;
  }
}

struct PlayCase {
  const char* fen;
  const char* uci;
  const char* after;
};

const PlayCase kPlays[] = {
    // Counters: a quiet piece move counts, a pawn move or capture resets; Black's move ends the
    // full move.
    {"4k3/8/8/8/8/8/4P3/4K1N1 w - - 7 20", "g1f3", "4k3/8/8/8/8/5N2/4P3/4K3 b - - 8 20"},
    {"4k3/8/8/8/8/8/4P3/4K1N1 b - - 7 20", "e8d7", "8/3k4/8/8/8/8/4P3/4K1N1 w - - 8 21"},
    {"4k3/8/8/8/8/8/4P3/4K1N1 w - - 7 20", "e2e3", "4k3/8/8/8/8/4P3/8/4K1N1 b - - 0 20"},
    // Castling rights go with a moved king or rook, and with a captured rook.
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "a1a8", "R3k2r/8/8/8/8/8/8/4K2R b Kk - 0 1"},
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1f1", "r3k2r/8/8/8/8/8/8/R4K1R b kq - 1 1"},
    {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "h8h7", "r3k3/7r/8/8/8/8/8/R3K2R w KQq - 1 2"},
    {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1g1", "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 1 1"},
    {"r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", "e8c8", "2kr3r/8/8/8/8/8/8/R3K2R w KQ - 1 2"},
    // En passant removes the pawn that passed.
    {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", "e5d6", "4k3/8/3P4/8/8/8/8/4K3 b - - 0 2"},
    // Promotion with capture.
    {"r3k3/1P6/8/8/8/8/8/4K3 w q - 0 1", "b7a8n", "N3k3/8/8/8/8/8/8/4K3 b - - 0 1"},
};

TEST(Position, PlayUpdatesCountersAndRights) {
  for (const auto& c : kPlays) {
    auto pos = chess::read_fen(c.fen);
    ASSERT_TRUE(pos) << c.fen;
    auto move = chess::read_uci(*pos, c.uci);
    ASSERT_TRUE(move) << c.uci << " in " << c.fen;
    EXPECT_EQ(chess::write_fen(pos->after(*move)), c.after) << c.uci << " in " << c.fen;
  }
}

}  // namespace
