// Materials of Syzygy tables: the piece counts a table file name stands for, the compact key
// used to find a table for a position, and the canonical name reported when one is missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chess/position.hpp"

namespace pellucor::tablebases {

// Piece counts per colour (0 = the first side of a table name, or white on a board) and per
// piece type (indexed by chess::PieceType, 1 = pawn ... 6 = king).
struct Material {
  std::array<std::array<std::uint8_t, 7>, 2> counts{};

  [[nodiscard]] int total() const;
  [[nodiscard]] int pawns(int side) const { return counts[side][1]; }
  [[nodiscard]] bool has_pawns() const { return pawns(0) + pawns(1) > 0; }
  // The same material with the two sides exchanged.
  [[nodiscard]] Material mirrored() const;
  // Four bits per piece kind; equal materials give equal keys.
  [[nodiscard]] std::uint64_t key() const;
  // "KQvKR": each side as K then the other pieces from queen down to pawn, in table order.
  [[nodiscard]] std::string name() const;
  // The name with the stronger side first, as table files are named.
  [[nodiscard]] std::string canonical_name() const;

  friend bool operator==(const Material&, const Material&) = default;
};

inline constexpr int kMaxTablePieces = 7;

// Reads a table file stem such as "KQvKR": one king per side, then its other pieces in the
// order Q, R, B, N, P; at most seven pieces. Anything else is not a table name.
[[nodiscard]] std::optional<Material> parse_material_name(std::string_view stem);

[[nodiscard]] Material material_of(const chess::Position& position);

// `material_of(position).key()` without building the counts: one probe computes it at every
// node of its capture search.
[[nodiscard]] std::uint64_t material_key_of(const chess::Position& position);

// The key of the same material with the two sides exchanged: the sides' halves swapped.
[[nodiscard]] constexpr std::uint64_t mirrored_key(std::uint64_t key) {
  return (key >> 24) | ((key & 0xFFFFFF) << 24);
}

}  // namespace pellucor::tablebases
