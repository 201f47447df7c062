// Move generation checked by perft: published node counts, and Stockfish's `go perft` divide
// (nodes per root move) on tricky standard positions and on Chess960 positions; and the moves to
// one square by one kind of piece against the general generator on the same positions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chess/fen.hpp"
#include "peers.hpp"

namespace {

using chess::CastlingMode;

struct KnownPerft {
  const char* name;
  const char* fen;
  std::vector<std::uint64_t> nodes;  // depth 1, 2, ...
};

const KnownPerft kKnown[] = {
    {"start",
     "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
     {20, 400, 8902, 197281, 4865609}},
    {"kiwipete",
     "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
     {48, 2039, 97862, 4085603}},
    {"position3", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", {14, 191, 2812, 43238, 674624}},
    {"position4",
     "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
     {6, 264, 9467, 422333}},
    {"position4_mirrored",
     "r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1",
     {6, 264, 9467, 422333}},
    {"position5",
     "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
     {44, 1486, 62379, 2103487}},
    {"position6",
     "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
     {46, 2079, 89890, 3894594}},
};

TEST(Perft, KnownNodeCounts) {
  for (const auto& k : kKnown) {
    auto pos = chess::read_fen(k.fen);
    ASSERT_TRUE(pos) << k.name;
    for (std::size_t d = 0; d < k.nodes.size(); ++d) {
      EXPECT_EQ(pos->perft(static_cast<int>(d + 1)), k.nodes[d]) << k.name << " depth " << d + 1;
    }
  }
}

// Positions that catch the usual move-generation faults: en passant under a rank pin or as a
// check evasion, castling through or out of check, promotions with and without capture,
// discovered checks, stalemate traps.
const char* const kTricky[] = {
    "r6r/1b2k1bq/8/8/7B/8/8/R3K2R b KQ - 3 2",
    "8/8/8/2k5/2pP4/8/B7/4K3 b - d3 0 3",
    "r1bqkbnr/pppppppp/n7/8/8/P7/1PPPPPPP/RNBQKBNR w KQkq - 2 2",
    "r3k2r/p1pp1pb1/bn2Qnp1/2qPN3/1p2P3/2N5/PPPBBPPP/R3K2R b KQkq - 3 2",
    "2kr3r/p1ppqpb1/bn2Qnp1/3PN3/1p2P3/2N5/PPPBBPPP/R3K2R b KQ - 3 2",
    "rnb2k1r/pp1Pbppp/2p5/q7/2B5/8/PPPQNnPP/RNB1K2R w KQ - 3 9",
    "2r5/3pk3/8/2P5/8/2K5/8/8 w - - 5 4",
    "3k4/3p4/8/K1P4r/8/8/8/8 b - - 0 1",
    "8/8/4k3/8/2p5/8/B2P2K1/8 w - - 0 1",
    "8/8/1k6/2b5/2pP4/8/5K2/8 b - d3 0 1",
    "5k2/8/8/8/8/8/8/4K2R w K - 0 1",
    "3k4/8/8/8/8/8/8/R3K3 w Q - 0 1",
    "r3k2r/1b4bq/8/8/8/8/7B/R3K2R w KQkq - 0 1",
    "r3k2r/8/3Q4/8/8/5q2/8/R3K2R b KQkq - 0 1",
    "2K2r2/4P3/8/8/8/8/8/3k4 w - - 0 1",
    "8/8/1P2K3/8/2n5/1q6/8/5k2 b - - 0 1",
    "4k3/1P6/8/8/8/8/K7/8 w - - 0 1",
    "8/P1k5/K7/8/8/8/8/8 w - - 0 1",
    "K1k5/8/P7/8/8/8/8/8 w - - 0 1",
    "8/k1P5/8/1K6/8/8/8/8 w - - 0 1",
    "8/8/2k5/5q2/5n2/8/5K2/8 b - - 0 1",
    // En passant that would expose the king along the rank, and one that answers a check.
    "8/8/8/KPp4r/8/8/8/4k3 w - c6 0 2",
    "8/8/8/8/k2Pp2Q/8/8/3K4 b - d3 0 1",
    "8/8/3k4/2pP4/8/8/8/4K3 w - c6 0 2",
    // The Kiwipete placement without its h3 pawn.
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q2/PPPBBPPP/R3K2R w KQkq - 0 1",
};

void expect_same_divide(const chess_test::PerftAnswer& ours, const chess_test::PerftAnswer& theirs,
                        const std::string& fen) {
  EXPECT_GT(theirs.nodes, 0u) << "Stockfish gave no count for " << fen;
  EXPECT_EQ(ours.nodes, theirs.nodes) << fen;
  EXPECT_EQ(ours.divide, theirs.divide) << fen;
}

TEST(Perft, TrickyPositionsMatchStockfish) {
  std::vector<chess_test::PerftQuery> queries;
  for (const char* fen : kTricky) queries.push_back({fen, 4});
  auto answers = chess_test::stockfish_perft(queries, false);
  ASSERT_TRUE(answers) << "cannot run " << chess_test::kStockfish;
  ASSERT_EQ(answers->size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto pos = chess::read_fen(queries[i].fen);
    ASSERT_TRUE(pos) << queries[i].fen;
    expect_same_divide(chess_test::our_perft(*pos, queries[i].depth), (*answers)[i],
                       queries[i].fen);
  }
}

// Chess960 set-ups where king and rook cross, stay put or swap, where the castling rook shields
// the king's target square from a rook behind it, and Shredder and X-FEN castling fields.
const char* const kChess960Tricky[] = {
    "rk5r/pppppppp/8/8/8/8/PPPPPPPP/RK5R w KQkq - 0 1",
    "1kr5/8/8/8/8/8/8/1KR5 w Cc - 0 1",
    "5rk1/8/8/8/8/8/8/5RK1 w Ff - 0 1",
    "6kr/8/8/8/8/8/8/6KR w Hh - 0 1",
    "1rk5/8/8/8/8/8/8/1RK5 w Bb - 0 1",
    "2rk4/8/8/8/8/8/8/2RK4 w Cc - 0 1",
    "4k3/8/8/8/8/8/8/qR2K3 w B - 0 1",
    "1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb - 0 1",
    "rr2k1rr/8/8/8/8/8/8/RR2K1RR w BGbg - 0 1",
    "2r1kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1",
    "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
    "2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9",
    "b1q1rrkb/pppppppp/3nn3/8/P7/1PPP4/4PPPP/BQNNRKRB w GE - 1 9",
};

TEST(Perft, Chess960PositionsMatchStockfish) {
  std::vector<chess_test::PerftQuery> queries;
  std::vector<chess::Position> positions;
  for (const char* fen : kChess960Tricky) {
    auto pos = chess::read_fen(fen, CastlingMode::chess960);
    ASSERT_TRUE(pos) << fen;
    positions.push_back(*pos);
    queries.push_back({fen, 4});
  }
  // Start positions across the numbering, some after a few random moves.
  chess_test::Rng rng{960};
  for (int i = 0; i < 20; ++i) {
    int n = (i * 149 + 7) % 960;
    auto pos = chess::read_fen(chess_test::chess960_start_fen(n), CastlingMode::chess960);
    ASSERT_TRUE(pos) << n;
    chess::Position walked = chess_test::random_walk(*pos, (i % 5) * 3, rng);
    positions.push_back(walked);
    queries.push_back({chess::write_fen(walked), 4});
  }
  auto answers = chess_test::stockfish_perft(queries, true);
  ASSERT_TRUE(answers) << "cannot run " << chess_test::kStockfish;
  ASSERT_EQ(answers->size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    expect_same_divide(chess_test::our_perft(positions[i], queries[i].depth), (*answers)[i],
                       queries[i].fen);
  }
}

TEST(Perft, Chess960NumberingGivesTheStandardPosition) {
  EXPECT_EQ(chess_test::chess960_start_fen(518), chess::kInitialFen);
}

}  // namespace

namespace moves_by_piece {

// The moves of one kind of piece to one square, as SAN reading asks for them, are the general
// generator's moves to that square made by that kind of piece: on every position of the tables
// above and every position one move after them, for every square and kind of piece.
void expect_moves_by_piece_match(const chess::Position& pos, const std::string& fen) {
  chess::MoveList all;
  pos.legal_moves(all);
  for (int s = 0; s < 64; ++s) {
    const auto to = static_cast<chess::Square>(s);
    for (chess::PieceType piece :
         {chess::PieceType::pawn, chess::PieceType::knight, chess::PieceType::bishop,
          chess::PieceType::rook, chess::PieceType::queen, chess::PieceType::king}) {
      std::set<std::uint16_t> expected;
      for (chess::Move m : all) {
        if (m.to() == to && !m.is_castling() && pos.moved_piece(m) == piece) {
          expected.insert(m.raw());
        }
      }
      chess::MoveList by_piece;
      pos.legal_moves_to(to, piece, by_piece);
      std::set<std::uint16_t> got;
      for (chess::Move m : by_piece) got.insert(m.raw());
      EXPECT_EQ(got, expected) << fen << " to " << s << " piece " << static_cast<int>(piece);
    }
  }
}

TEST(MovesToASquare, ByPieceEqualTheGeneralGeneratorsMoves) {
  std::vector<std::pair<std::string, CastlingMode>> fens;
  for (const auto& k : kKnown) fens.emplace_back(k.fen, CastlingMode::standard);
  for (const char* fen : kTricky) fens.emplace_back(fen, CastlingMode::standard);
  for (const char* fen : kChess960Tricky) fens.emplace_back(fen, CastlingMode::chess960);
  for (const auto& [fen, mode] : fens) {
    auto pos = chess::read_fen(fen, mode);
    ASSERT_TRUE(pos) << fen;
    expect_moves_by_piece_match(*pos, fen);
    for (chess::Move m : pos->legal_moves()) {
      expect_moves_by_piece_match(pos->after(m), fen + " after a move");
    }
  }
}

}  // namespace moves_by_piece
