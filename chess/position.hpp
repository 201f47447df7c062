// A chess position with bitboards: piece placement, side to move, castling rights (as the
// castling rooks' squares, so standard chess and Chess960 share one code path), en-passant
// square and move counters; legal move generation, check, mate and stalemate, and copy-make.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "chess/bitboard.hpp"
#include "chess/types.hpp"

namespace chess {

// The raw content of a position before its set-up is validated: what a FEN text says.
struct Setup {
  std::array<std::optional<Piece>, 64> board{};
  Color side_to_move = Color::white;
  // The castling rook of each colour and side, or kNoSquare: [colour][CastlingSide].
  std::array<std::array<Square, 2>, 2> castling_rooks{
      {{kNoSquare, kNoSquare}, {kNoSquare, kNoSquare}}};
  Square en_passant = kNoSquare;
  std::uint32_t halfmove_clock = 0;
  std::uint32_t fullmove_number = 1;
};

class Position {
 public:
  // The standard initial position.
  Position();

  static Position initial(CastlingMode mode = CastlingMode::standard);

  // Validates a set-up: one king per side, no pawn on the first or last rank, the side not to
  // move not in check, every castling right backed by its king and rook on the back rank (the
  // king on the e-file and the rooks on the a- and h-files in standard mode), and an en-passant
  // square that a double pawn step of the side not to move could just have made.
  [[nodiscard]] static std::expected<Position, Error> from_setup(const Setup& setup,
                                                                 CastlingMode mode);

  Color side_to_move() const { return side_; }
  CastlingMode castling_mode() const { return mode_; }
  std::uint32_t halfmove_clock() const { return halfmove_; }
  std::uint32_t fullmove_number() const { return fullmove_; }

  std::optional<Piece> piece_at(Square s) const {
    if (s >= 64 || board_[s] == 0) return std::nullopt;
    return Piece{static_cast<Color>(board_[s] >> 3), static_cast<PieceType>(board_[s] & 7)};
  }
  Bitboard pieces(Color c) const { return by_color_[index(c)]; }
  Bitboard pieces(PieceType t) const { return by_type_[index(t)]; }
  Bitboard pieces(Color c, PieceType t) const { return by_color_[index(c)] & by_type_[index(t)]; }
  Bitboard occupied() const { return by_color_[0] | by_color_[1]; }
  Square king_square(Color c) const { return lowest_square(pieces(c, PieceType::king)); }

  // The square of the rook that may still castle on that side, if any.
  std::optional<Square> castling_rook(Color c, CastlingSide side) const;
  // The square behind a pawn that has just made a double step (as stored; it may be that no
  // pawn can take there).
  std::optional<Square> en_passant_square() const;
  // The en-passant square only when an en-passant capture is legal; what FEN writes.
  std::optional<Square> legal_en_passant_square() const;

  // Pieces of `by` that attack `s` when the board holds `occupied`.
  Bitboard attackers(Square s, Color by, Bitboard occupied) const;
  Bitboard checkers() const;
  bool in_check() const { return checkers() != 0; }

  void legal_moves(MoveList& out) const;
  MoveList legal_moves() const;
  bool has_legal_moves() const;
  // The legal moves ending on `to`, castling excluded: what SAN reading and writing compare.
  void legal_moves_to(Square to, MoveList& out) const;
  // The same moves made by a `piece` of the side to move (castling never): only the pieces of
  // that kind that reach `to` are looked at, each tested on the board after its move.
  void legal_moves_to(Square to, PieceType piece, MoveList& out) const;
  // The legal moves that take a piece, en passant included (castling never does).
  void legal_captures(MoveList& out) const;
  // Whether a legal move exists that takes nothing (castling counts).
  bool has_legal_quiet_moves() const;
  bool is_legal(Move m) const { return legal_moves().contains(m); }
  bool is_checkmate() const { return in_check() && !has_legal_moves(); }
  bool is_stalemate() const { return !in_check() && !has_legal_moves(); }

  // The type of the piece that a move of this position moves.
  PieceType moved_piece(Move m) const;
  // Whether a move takes a piece (en passant included; castling never does).
  bool is_capture(Move m) const;
  bool gives_check(Move m) const;
  // The side on which a castling move castles.
  static CastlingSide castling_side(Move m) {
    return square_file(m.to()) > square_file(m.from()) ? CastlingSide::king_side
                                                       : CastlingSide::queen_side;
  }

  // Plays a legal move of this position (copy-make: copy the position first to keep it).
  void play(Move m);
  Position after(Move m) const {
    Position p = *this;
    p.play(m);
    return p;
  }

  // Counts the leaf nodes of the legal move tree to `depth` plies.
  std::uint64_t perft(int depth) const;

  friend bool operator==(const Position&, const Position&) = default;

 private:
  struct Empty {};
  explicit Position(Empty) {}
  void put(Square s, Piece p);
  void remove(Square s);
  void clear_castling_on(Square s);
  Bitboard pinned(Color c) const;

  std::array<Bitboard, 7> by_type_{};
  std::array<Bitboard, 2> by_color_{};
  std::array<std::uint8_t, 64> board_{};  // 0 empty, else 1 + colour * 8 + type
  std::array<std::array<Square, 2>, 2> castling_rooks_{
      {{kNoSquare, kNoSquare}, {kNoSquare, kNoSquare}}};
  Color side_ = Color::white;
  CastlingMode mode_ = CastlingMode::standard;
  Square en_passant_ = kNoSquare;
  std::uint32_t halfmove_ = 0;
  std::uint32_t fullmove_ = 1;
};

}  // namespace chess
