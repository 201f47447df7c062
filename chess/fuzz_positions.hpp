// Positions the fuzz targets read moves against: one byte of the input picks one, so the
// fuzzer can explore castling in both modes, promotions and en passant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chess::fuzz {

struct FuzzPosition {
  std::string_view fen;
  bool chess960;
};

inline constexpr FuzzPosition kFuzzPositions[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false},
    {"r3k3/1P6/8/8/8/8/6p1/4K3 w q - 0 1", false},
    {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", false},
    {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", false},
    {"1r2k1r1/8/8/8/8/8/8/1R2K1R1 w GBgb - 0 1", true},
    {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true},
    {"r5k1/8/8/8/8/8/8/5RK1 w F - 0 1", true},
};

inline constexpr std::size_t kFuzzPositionCount = std::size(kFuzzPositions);

}  // namespace chess::fuzz
