// Attack tables: leapers by direct computation, sliders by magic bitboards whose multipliers are
// found at start-up from a fixed seed (a few milliseconds), so no table of constants is needed.
#include "chess/bitboard.hpp"

#include <mutex>
#include <vector>

namespace chess {
namespace detail {

Magic rook_magics[64];
Magic bishop_magics[64];
Bitboard knight_table[64];
Bitboard king_table[64];
Bitboard pawn_table[2][64];
Bitboard between_table[64][64];
Bitboard line_table[64][64];

}  // namespace detail

namespace {

// 102,400 rook and 5,248 bishop entries in all (the sum of 2^bits over the squares).
std::vector<Bitboard>& rook_storage() {
  static std::vector<Bitboard> v(102400);
  return v;
}
std::vector<Bitboard>& bishop_storage() {
  static std::vector<Bitboard> v(5248);
  return v;
}

constexpr int kRookDirections[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int kBishopDirections[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

bool on_board(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }

Bitboard slide(Square s, Bitboard occupied, const int (&dirs)[4][2]) {
  Bitboard result = 0;
  for (const auto& d : dirs) {
    int f = square_file(s) + d[0];
    int r = square_rank(s) + d[1];
    while (on_board(f, r)) {
      Square t = make_square(f, r);
      result |= bit(t);
      if (occupied & bit(t)) break;
      f += d[0];
      r += d[1];
    }
  }
  return result;
}

// xorshift64*: deterministic, so every run finds the same magics.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  std::uint64_t sparse() { return next() & next() & next(); }
};

void init_magics(detail::Magic* magics, Bitboard* storage, const int (&dirs)[4][2]) {
  Rng rng{0x9E3779B97F4A7C15ull};
  std::vector<Bitboard> occupancy(4096), reference(4096);
  std::vector<int> epoch(4096, 0);
  int attempt = 0;
  Bitboard* next_table = storage;
  for (Square s = 0; s < 64; ++s) {
    // Edges never matter for the occupancy of a ray, unless the slider stands on them.
    Bitboard edges = ((kRank1 | kRank8) & ~rank_bb(square_rank(s))) |
                     ((file_bb(0) | file_bb(7)) & ~file_bb(square_file(s)));
    detail::Magic& m = magics[s];
    m.mask = slide(s, 0, dirs) & ~edges;
    int bits = popcount(m.mask);
    m.shift = static_cast<unsigned>(64 - bits);
    m.attacks = next_table;
    std::size_t size = 0;
    Bitboard b = 0;
    do {  // every subset of the mask (Carry-Rippler)
      occupancy[size] = b;
      reference[size] = slide(s, b, dirs);
      ++size;
      b = (b - m.mask) & m.mask;
    } while (b);
    for (;;) {
      do {
        m.magic = rng.sparse();
      } while (popcount((m.magic * m.mask) >> 56) < 6);
      ++attempt;
      bool ok = true;
      for (std::size_t i = 0; i < size && ok; ++i) {
        std::size_t idx = m.index(occupancy[i]);
        if (epoch[idx] < attempt) {
          epoch[idx] = attempt;
          next_table[idx] = reference[i];
        } else if (next_table[idx] != reference[i]) {
          ok = false;
        }
      }
      if (ok) break;
    }
    next_table += size;
  }
}

Bitboard leaper(Square s, const int (*steps)[2], int count) {
  Bitboard result = 0;
  for (int i = 0; i < count; ++i) {
    int f = square_file(s) + steps[i][0];
    int r = square_rank(s) + steps[i][1];
    if (on_board(f, r)) result |= bit(make_square(f, r));
  }
  return result;
}

void build() {
  constexpr int kKnight[8][2] = {{1, 2},   {2, 1},   {2, -1}, {1, -2},
                                 {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
  constexpr int kKing[8][2] = {{1, 0},  {1, 1},   {0, 1},  {-1, 1},
                               {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  constexpr int kWhitePawn[2][2] = {{-1, 1}, {1, 1}};
  constexpr int kBlackPawn[2][2] = {{-1, -1}, {1, -1}};
  for (Square s = 0; s < 64; ++s) {
    detail::knight_table[s] = leaper(s, kKnight, 8);
    detail::king_table[s] = leaper(s, kKing, 8);
    detail::pawn_table[0][s] = leaper(s, kWhitePawn, 2);
    detail::pawn_table[1][s] = leaper(s, kBlackPawn, 2);
  }
  init_magics(detail::rook_magics, rook_storage().data(), kRookDirections);
  init_magics(detail::bishop_magics, bishop_storage().data(), kBishopDirections);
  for (Square a = 0; a < 64; ++a) {
    for (Square b = 0; b < 64; ++b) {
      detail::between_table[a][b] = 0;
      detail::line_table[a][b] = 0;
      if (a == b) continue;
      if (slide(a, 0, kRookDirections) & bit(b)) {
        detail::line_table[a][b] =
            (slide(a, 0, kRookDirections) & slide(b, 0, kRookDirections)) | bit(a) | bit(b);
        detail::between_table[a][b] =
            slide(a, bit(b), kRookDirections) & slide(b, bit(a), kRookDirections);
      } else if (slide(a, 0, kBishopDirections) & bit(b)) {
        detail::line_table[a][b] =
            (slide(a, 0, kBishopDirections) & slide(b, 0, kBishopDirections)) | bit(a) | bit(b);
        detail::between_table[a][b] =
            slide(a, bit(b), kBishopDirections) & slide(b, bit(a), kBishopDirections);
      }
    }
  }
}

}  // namespace

void init_tables() {
  static std::once_flag once;
  std::call_once(once, build);
}

}  // namespace chess
