// Moves in UCI notation and in the packed 16-bit form of stored games.
//
// Writing: castling is the king's two-square move ("e1g1") in standard mode and the king taking
// its own rook ("e1h1") in Chess960 mode.
// Reading, the same in both modes and for packed moves: origin, destination and promotion piece;
// a pawn reaching the en-passant square takes en passant; a king moving onto its own castling
// rook, or moving two files along its back rank from the e-file, castles (towards the rook on
// the higher file when it moves to a higher file).
//
// Packed move, an unsigned 16-bit value:
//   bits 0-5   origin square (a1 = 0, b1 = 1, ..., h8 = 63)
//   bits 6-11  destination square; for castling the king's target square (g- or c-file) in
//              standard mode and the castling rook's square in Chess960 mode
//   bits 12-14 promotion piece: 0 none, 2 knight, 3 bishop, 4 rook, 5 queen
//   bit 15     always 0
// Piece codes 1 and 6 and a set bit 15 are never written and are refused when read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "chess/position.hpp"

namespace chess {

// A move as UCI text says it, before it is matched against a position.
struct UciMove {
  Square from = kNoSquare;
  Square to = kNoSquare;
  PieceType promotion = PieceType::none;
};

// Reads exactly four characters, or five with a promotion letter q, r, b or n.
[[nodiscard]] std::expected<UciMove, Error> parse_uci(std::string_view text);

// Finds the legal move of `pos` that the UCI move denotes.
[[nodiscard]] std::expected<Move, Error> resolve_uci(const Position& pos, const UciMove& uci);

// parse_uci then resolve_uci.
[[nodiscard]] std::expected<Move, Error> read_uci(const Position& pos, std::string_view text);

std::string write_uci(Move move, CastlingMode mode);

std::uint16_t pack_move(Move move, CastlingMode mode);

// Turns a packed move into the legal move of `pos` that it denotes.
[[nodiscard]] std::expected<Move, Error> unpack_move(const Position& pos, std::uint16_t packed);

}  // namespace chess
