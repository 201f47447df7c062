// Standard algebraic notation. Reading is split in two: `parse_san` reads the notation from the
// start of a text without a position and says how many bytes it read; `resolve_san` finds the
// one legal move it names, strictly (the capture mark must match, no ambiguity, a promotion
// only when named, castling only as O-O or O-O-O; extra disambiguation such as Nbd2, N1d2 or
// Ng1f3 is accepted; check and mate marks are not verified). Writing gives the standard form.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chess/position.hpp"

namespace chess {

enum class SanSuffix : std::uint8_t { none, check, mate };

// One SAN move as written, before it is matched against a position.
struct SanMove {
  std::optional<CastlingSide> castling;  // set for O-O and O-O-O; the fields below are unused
  PieceType piece = PieceType::pawn;
  std::optional<int> from_file;  // 0 to 7, as written (a pawn capture always names it)
  std::optional<int> from_rank;  // 0 to 7, as written
  bool capture = false;          // an "x" was written
  Square to = kNoSquare;
  PieceType promotion = PieceType::none;  // "=Q" and the like
  SanSuffix suffix = SanSuffix::none;     // one "+" or "#" directly after the move
  std::size_t length = 0;                 // bytes of the move, without the suffix
  std::size_t total_length() const { return length + (suffix == SanSuffix::none ? 0 : 1); }
};

// Reads the longest SAN move at the start of `text`, and one "+" or "#" right after it; what
// follows is left to the caller.
[[nodiscard]] std::expected<SanMove, Error> parse_san(std::string_view text);

// Finds the legal move of `pos` that `san` names.
[[nodiscard]] std::expected<Move, Error> resolve_san(const Position& pos, const SanMove& san);

// Reads a whole text as one SAN move with an optional "+" or "#" and resolves it.
[[nodiscard]] std::expected<Move, Error> read_san(const Position& pos, std::string_view text);

enum class SanMarks : std::uint8_t { with_check, without_check };

// Writes a legal move of `pos`: piece letter, file, rank or both only where another legal move
// of the same kind of piece reaches the same square, "x" for captures (pawn captures with their
// file), "=Q" for promotions, O-O and O-O-O, and "+" or "#" unless asked not to.
std::string write_san(const Position& pos, Move move, SanMarks marks = SanMarks::with_check);

// The SAN as a builder of normalised text writes what was read: the parts as written, in
// standard order, with the suffix as read.
std::string write_san_as_read(const SanMove& san);
// The same, appended to `out`.
void append_san_as_read(const SanMove& san, std::string& out);

}  // namespace chess
