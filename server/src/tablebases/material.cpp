// Table names and material keys.
#include "tablebases/material.hpp"

#include "chess/bitboard.hpp"

namespace pellucor::tablebases {

namespace {

// Piece letters from the strongest down, with their piece types.
constexpr std::array<std::pair<char, int>, 5> kPieceLetters{
    {{'Q', 5}, {'R', 4}, {'B', 3}, {'N', 2}, {'P', 1}}};

// Repeats 'K' once per king, then each letter as many times as its count in kPieceLetters order,
// e.g. king 1, queen 1, pawn 2 gives "KQPP".
std::string side_name(const std::array<std::uint8_t, 7>& side) {
  std::string out(side[6], 'K');
  for (const auto& [letter, type] : kPieceLetters) out.append(side[type], letter);
  return out;
}

// Compares two sides: more pieces first, then the stronger pieces piece by piece.
int compare_sides(const std::array<std::uint8_t, 7>& a, const std::array<std::uint8_t, 7>& b) {
  // Counts include the king, type 6, so two sides are compared on all their pieces.
  int count_a = 0;
  int count_b = 0;
  for (int t = 1; t <= 6; ++t) {
    count_a += a[t];
    count_b += b[t];
  }
  if (count_a != count_b) return count_a > count_b ? 1 : -1;
  // With equal totals, the first type that differs, scanning from queen to pawn, decides. KQ
  // against KR returns 1 on the queen.
  for (const auto& [letter, type] : kPieceLetters) {
    if (a[type] != b[type]) return a[type] > b[type] ? 1 : -1;
  }
  return 0;
}

}  // namespace

int Material::total() const {
  int sum = 0;
  for (const auto& side : counts) {
    for (std::uint8_t c : side) sum += c;
  }
  return sum;
}

Material Material::mirrored() const {
  Material out;
  out.counts[0] = counts[1];
  out.counts[1] = counts[0];
  return out;
}

// Each side takes six nibbles: side 0 in bits 0 to 23, side 1 in bits 24 to 47, which is the split
// mirrored_key swaps. KQvK sets shifts 16 and 20 for side 0 and 44 for side 1.
std::uint64_t Material::key() const {
  std::uint64_t key = 0;
  for (int side = 0; side < 2; ++side) {
    for (int t = 1; t <= 6; ++t) {
      key |= static_cast<std::uint64_t>(counts[side][t] & 0xF) << (4 * (side * 6 + t - 1));
    }
  }
  return key;
}

std::string Material::name() const { return side_name(counts[0]) + "v" + side_name(counts[1]); }

std::string Material::canonical_name() const {
  // Equal sides (result 0) keep their order, so KRvKR stays as it is.
  return compare_sides(counts[0], counts[1]) >= 0 ? name() : mirrored().name();
}

std::optional<Material> parse_material_name(std::string_view stem) {
  // Splits at the first 'v'. A second 'v' then fails as an unknown letter.
  const auto v = stem.find('v');
  if (v == std::string_view::npos) return std::nullopt;
  Material material;
  const std::string_view sides[2] = {stem.substr(0, v), stem.substr(v + 1)};
  for (int side = 0; side < 2; ++side) {
    std::string_view text = sides[side];
    // Rejects an empty side such as in "vK", or one not led by a king.
    if (text.empty() || text.front() != 'K') return std::nullopt;
    material.counts[side][6] = 1;
    text.remove_prefix(1);
    std::size_t rank = 0;  // pieces must come from the strongest down
    for (char c : text) {
      while (rank < kPieceLetters.size() && kPieceLetters[rank].first != c) ++rank;
      if (rank == kPieceLetters.size()) return std::nullopt;
      if (++material.counts[side][kPieceLetters[rank].second] > kMaxTablePieces) {
        return std::nullopt;
      }
    }
  }
  // Total includes both kings, so KQRBvKNP (8) is refused.
  if (material.total() > kMaxTablePieces) return std::nullopt;
  return material;
}

Material material_of(const chess::Position& position) {
  Material material;
  for (int side = 0; side < 2; ++side) {
    const auto color = static_cast<chess::Color>(side);
    for (int t = 1; t <= 6; ++t) {
      material.counts[side][t] = static_cast<std::uint8_t>(
          chess::popcount(position.pieces(color, static_cast<chess::PieceType>(t))));
    }
  }
  return material;
}

// Uses the same nibble layout as Material::key, counting each colour's pieces of each type
// straight from the bitboards.
std::uint64_t material_key_of(const chess::Position& position) {
  std::uint64_t key = 0;
  for (int side = 0; side < 2; ++side) {
    const chess::Bitboard own = position.pieces(static_cast<chess::Color>(side));
    for (int t = 1; t <= 6; ++t) {
      const auto count = static_cast<std::uint64_t>(
          chess::popcount(own & position.pieces(static_cast<chess::PieceType>(t))));
      key |= (count & 0xF) << (4 * (side * 6 + t - 1));
    }
  }
  return key;
}

}  // namespace pellucor::tablebases
