// Bitboards and the precomputed attack tables behind move generation: leaper tables, magic
// bitboards for sliders, and the squares between and on the line through two squares.
// The tables are filled once by `init_tables`, which every way of making a Position calls.
#pragma once

#include <bit>
#include <cstdint>

#include "chess/types.hpp"

namespace chess {

using Bitboard = std::uint64_t;

constexpr Bitboard bit(Square s) { return Bitboard{1} << s; }
// Without the POPCNT instruction std::popcount is a call into libgcc; the inline bit-sum is
// several times faster in the probe and move-generation loops that count pieces.
constexpr int popcount(Bitboard b) {
#ifdef __POPCNT__
  return std::popcount(b);
#else
  b -= (b >> 1) & 0x5555555555555555ull;
  b = (b & 0x3333333333333333ull) + ((b >> 2) & 0x3333333333333333ull);
  b = (b + (b >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((b * 0x0101010101010101ull) >> 56);
#endif
}
constexpr Square lowest_square(Bitboard b) { return static_cast<Square>(std::countr_zero(b)); }
constexpr Square highest_square(Bitboard b) {
  return static_cast<Square>(63 - std::countl_zero(b));
}
// Removes and returns the lowest square of a non-empty set.
constexpr Square pop_lowest(Bitboard& b) {
  Square s = lowest_square(b);
  b &= b - 1;
  return s;
}

inline constexpr Bitboard kRank1 = 0xFFull;
inline constexpr Bitboard kRank8 = kRank1 << 56;
inline constexpr Bitboard kFileA = 0x0101010101010101ull;

constexpr Bitboard rank_bb(int rank) { return kRank1 << (8 * rank); }
constexpr Bitboard file_bb(int file) { return kFileA << file; }

namespace detail {

struct Magic {
  Bitboard mask = 0;
  Bitboard magic = 0;
  const Bitboard* attacks = nullptr;
  unsigned shift = 0;
  std::size_t index(Bitboard occupied) const {
    return static_cast<std::size_t>(((occupied & mask) * magic) >> shift);
  }
};

extern Magic rook_magics[64];
extern Magic bishop_magics[64];
extern Bitboard knight_table[64];
extern Bitboard king_table[64];
extern Bitboard pawn_table[2][64];
extern Bitboard between_table[64][64];
extern Bitboard line_table[64][64];

}  // namespace detail

// Fills the tables; thread-safe and cheap after the first call.
void init_tables();

inline Bitboard rook_attacks(Square s, Bitboard occupied) {
  const detail::Magic& m = detail::rook_magics[s];
  return m.attacks[m.index(occupied)];
}
inline Bitboard bishop_attacks(Square s, Bitboard occupied) {
  const detail::Magic& m = detail::bishop_magics[s];
  return m.attacks[m.index(occupied)];
}
inline Bitboard queen_attacks(Square s, Bitboard occupied) {
  return rook_attacks(s, occupied) | bishop_attacks(s, occupied);
}
inline Bitboard knight_attacks(Square s) { return detail::knight_table[s]; }
inline Bitboard king_attacks(Square s) { return detail::king_table[s]; }
// The squares a pawn of colour `c` on `s` attacks.
inline Bitboard pawn_attacks(Color c, Square s) { return detail::pawn_table[index(c)][s]; }
// Squares strictly between two squares on a rank, file or diagonal; empty otherwise.
inline Bitboard between(Square a, Square b) { return detail::between_table[a][b]; }
// The whole rank, file or diagonal through two squares; empty when they share none.
inline Bitboard line(Square a, Square b) { return detail::line_table[a][b]; }

}  // namespace chess
