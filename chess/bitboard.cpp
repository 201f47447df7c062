// Attack tables: leapers by direct computation, sliders by magic bitboards. The multipliers below
// were found by the search in `init_magics` from its fixed seed; that search takes a third of a
// second, which every process start would pay, so start-up only checks them while filling the
// tables and searches again only for a square whose multiplier fails.
#include "chess/bitboard.hpp"

#include <mutex>
#include <vector>

namespace chess {
namespace detail {

// One entry per square, filled by init_magics. Its attacks pointer points into the storage vectors
// below.
Magic rook_magics[64];
Magic bishop_magics[64];
Bitboard knight_table[64];
Bitboard king_table[64];
// First index 0 holds White's pawn attacks and 1 holds Black's, as filled by build.
Bitboard pawn_table[2][64];
// Both are zero for equal squares and for squares sharing no rank, file or diagonal.
Bitboard between_table[64][64];
Bitboard line_table[64][64];

}  // namespace detail

namespace {

// 102,400 rook and 5,248 bishop entries in all (the sum of 2^bits over the squares).
std::vector<Bitboard>& rook_storage() {
  // The vectors are sized once and never resized, so the attacks pointers kept in each Magic stay
  // valid.
  static std::vector<Bitboard> v(102400);
  return v;
}
std::vector<Bitboard>& bishop_storage() {
  static std::vector<Bitboard> v(5248);
  return v;
}

// Tried first for each square. Only a multiplier that sends two occupancies with different attack
// sets to one slot makes init_magics search again.
constexpr Bitboard kRookMagics[64] = {
    0x1080004008801020ull, 0x0840092002c03000ull, 0x1900200010400900ull, 0x0880100008000480ull,
    0x4200100420080200ull, 0x8100020100080400ull, 0x0200040110886200ull, 0x0200008040220411ull,
    0x0404800084400220ull, 0x0000401000402000ull, 0x0086001081220440ull, 0x0408800800100280ull,
    0x000a001201040820ull, 0x8848800200840080ull, 0x4001000100040200ull, 0x0442000102105084ull,
    0x9080010020804100ull, 0x0040404000201009ull, 0x0000808010002009ull, 0x2200090021d00100ull,
    0x0008008008040080ull, 0x0004004002010040ull, 0x0011040008015042ull, 0x00000a0001768104ull,
    0x0000800080204009ull, 0x2010004140002001ull, 0x9800200280100080ull, 0x1000100080080080ull,
    0x0442000a00049020ull, 0x2100040080020080ull, 0x0800120400900148ull, 0x0010040a00128541ull,
    0x2800804000800030ull, 0x1010002000400041ull, 0x4000200011004100ull, 0x0610008410800800ull,
    0x0400802402800800ull, 0xc100020080800400ull, 0x0002000802000401ull, 0x0182085882000401ull,
    0x0220204000808000ull, 0x2860100040024022ull, 0x0001002004110040ull, 0x99101042000a0020ull,
    0x0004080004008080ull, 0x0010040002008080ull, 0x2012004881020004ull, 0x8300842444820011ull,
    0x0088403882010200ull, 0x0820400080210100ull, 0x0110910040a00300ull, 0x0801100280080480ull,
    0x0242009008200600ull, 0x1002000489500200ull, 0x0040800200010080ull, 0x0091800041000080ull,
    0x0000209300488001ull, 0x04c1002414824001ull, 0x020020000b001041ull, 0x7000100004200901ull,
    0x8002002004100802ull, 0x30010002084c0007ull, 0x0888221800813004ull, 0x4000002840840112ull,
};
constexpr Bitboard kBishopMagics[64] = {
    0x10102002004a1420ull, 0x8020040400584008ull, 0x10510800811201c8ull, 0x5204042080000088ull,
    0x2204106880000002ull, 0x1401042004000000ull, 0x0400880410042004ull, 0x0028208200a02020ull,
    0x1500241990010e00ull, 0x8001200182020a40ull, 0x40004101030b0000ull, 0x8002041042000100ull,
    0x4010011041020038ull, 0x0000010421044000ull, 0x1500210808020a00ull, 0x8000088400880520ull,
    0x0405004010040100ull, 0x1005823210040108ull, 0x2708008102040011ull, 0x4048200404009100ull,
    0x0018104101400024ull, 0x0003000601190101ull, 0x8004803108491000ull, 0x8014241200820800ull,
    0x0006e080100c3040ull, 0x0501044a11041800ull, 0x9020300008004045ull, 0x0894080000220040ull,
    0x1001010083104000ull, 0x5004030040900080ull, 0x000400422c012400ull, 0x0002128698404812ull,
    0x1010108404900440ull, 0x0928021182084100ull, 0x2006080409020024ull, 0x1010202020180080ull,
    0xa010008200202200ull, 0x2098015100019004ull, 0x0002041440810811ull, 0x802a02020000b098ull,
    0x0009015090004060ull, 0x4000821082081001ull, 0x0100210040420800ull, 0x0800004010488a00ull,
    0x2000081104004040ull, 0x4c8e029015000082ull, 0x0420340322224842ull, 0x1298260043400210ull,
    0x0000822802400008ull, 0x00008a0101600000ull, 0x3040003412080021ull, 0x3040290220884800ull,
    0x4a1500401041004aull, 0x8010200282020781ull, 0x0020203142209091ull, 0x0070300600902110ull,
    0x0040808800b62048ull, 0x0000810400c44420ull, 0x00080400440c0441ull, 0x8340080020840411ull,
    0x0000000104208200ull, 0x0000800810d00080ull, 0x0400530411080200ull, 0x4040702400932244ull,
};

// Steps given as file change, then rank change.
constexpr int kRookDirections[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr int kBishopDirections[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

bool on_board(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }

// Each ray walks outward until it leaves the board or includes the first occupied square, which is
// a capture target. For example, a rook on a1 with b1 occupied gets only b1 eastward.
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
  // The state must start non-zero, since the xorshift steps keep zero at zero. The seed in
  // init_magics is non-zero.
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  // ANDing three draws leaves each bit set with probability 1/8, giving the sparse candidates the
  // search wants.
  std::uint64_t sparse() { return next() & next() & next(); }
};

// For each square in turn, init_magics fills the mask and shift and enumerates every occupancy of
// the mask with its true attacks. It then keeps a multiplier that maps each occupancy to a slot
// holding its attacks. Squares take consecutive slices of storage.
void init_magics(detail::Magic* magics, Bitboard* storage, const int (&dirs)[4][2],
                 const Bitboard (&known)[64]) {
  Rng rng{0x9E3779B97F4A7C15ull};
  // 4096 = 2^12, the largest mask size, held by a rook on a corner.
  std::vector<Bitboard> occupancy(4096), reference(4096);
  // Instead of clearing the slice between attempts, each slot records the attempt that last wrote
  // it. Since attempt only grows, including across squares, an older stamp means empty.
  std::vector<int> epoch(4096, 0);
  int attempt = 0;
  Bitboard* next_table = storage;
  for (Square s = 0; s < 64; ++s) {
    // Edges never matter for the occupancy of a ray, unless the slider stands on them.
    Bitboard edges = ((kRank1 | kRank8) & ~rank_bb(square_rank(s))) |
                     ((file_bb(0) | file_bb(7)) & ~file_bb(square_file(s)));
    detail::Magic& m = magics[s];
    // Unobstructed rays minus the far edges. For example, a rook on a1 has 14 ray squares, less h1
    // and a8, which gives 12 mask bits and a shift of 52.
    m.mask = slide(s, 0, dirs) & ~edges;
    int bits = popcount(m.mask);
    // The product's top `bits` bits become the index, so the index runs from 0 to 2^bits - 1.
    m.shift = static_cast<unsigned>(64 - bits);
    m.attacks = next_table;
    std::size_t size = 0;
    Bitboard b = 0;
    do {  // every subset of the mask (Carry-Rippler)
      occupancy[size] = b;
      reference[size] = slide(s, b, dirs);
      ++size;
      // Carry-Rippler visits the subsets in increasing order and wraps to 0 after the full mask.
      // For mask 1010b it gives 0, 0010b, 1000b, 1010b, then 0, which ends the loop with size =
      // 2^bits.
      b = (b - m.mask) & m.mask;
    } while (b);
    for (bool first = true;; first = false) {
      if (first) {
        m.magic = known[s];
      } else {
        do {
          m.magic = rng.sparse();
        } while (popcount((m.magic * m.mask) >> 56) < 6);
      }
      ++attempt;
      bool ok = true;
      for (std::size_t i = 0; i < size && ok; ++i) {
        std::size_t idx = m.index(occupancy[i]);
        // A slot not yet written in this attempt takes the attacks.
        if (epoch[idx] < attempt) {
          epoch[idx] = attempt;
          next_table[idx] = reference[i];
        } else if (next_table[idx] != reference[i]) {
          ok = false;
        }
      }
      if (ok) break;
    }
    // The next square's slice starts right after this one's 2^bits entries.
    next_table += size;
  }
}

// Steps that would leave the board are dropped, so edge squares get fewer targets.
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
  // White pawns attack one rank up and Black pawns one rank down. A white pawn on rank 8 therefore
  // gets an empty set.
  constexpr int kWhitePawn[2][2] = {{-1, 1}, {1, 1}};
  constexpr int kBlackPawn[2][2] = {{-1, -1}, {1, -1}};
  for (Square s = 0; s < 64; ++s) {
    detail::knight_table[s] = leaper(s, kKnight, 8);
    detail::king_table[s] = leaper(s, kKing, 8);
    detail::pawn_table[0][s] = leaper(s, kWhitePawn, 2);
    detail::pawn_table[1][s] = leaper(s, kBlackPawn, 2);
  }
  init_magics(detail::rook_magics, rook_storage().data(), kRookDirections, kRookMagics);
  init_magics(detail::bishop_magics, bishop_storage().data(), kBishopDirections, kBishopMagics);
  // These tables use slide directly rather than the magic lookups, so they do not depend on the
  // order of the init_magics calls.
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
  // Concurrent first callers wait until build has finished, and build runs exactly once.
  static std::once_flag once;
  std::call_once(once, build);
}

}  // namespace chess
