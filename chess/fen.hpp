// FEN reading and writing. The reader takes six fields separated by white space, with castling
// rights as `KQkq` (the outermost rook on that side), X-FEN or Shredder file letters, and sets
// the position up under the given castling mode (see Position::from_setup for the checks). A
// move number of 0 reads as 1. The writer uses X-FEN castling and names the en-passant square
// only when an en-passant capture is legal; the position key is the first four fields of the
// same text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "chess/position.hpp"

namespace chess {

inline constexpr std::string_view kInitialFen =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Reads the six fields into a set-up without judging the position.
[[nodiscard]] std::expected<Setup, Error> parse_fen(std::string_view text);

// Reads and validates: parse_fen, then Position::from_setup.
[[nodiscard]] std::expected<Position, Error> read_fen(std::string_view text,
                                                      CastlingMode mode = CastlingMode::standard);

// All six fields, separated by single spaces.
std::string write_fen(const Position& pos);

// Placement, side to move, castling rights and en-passant square, separated by single spaces.
std::string position_key(const Position& pos);
// The same, appended to `out` (no allocation once `out` has room).
void append_position_key(const Position& pos, std::string& out);

}  // namespace chess
