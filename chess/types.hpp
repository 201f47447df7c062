// Basic chess vocabulary shared by every part of the rules library: colours, pieces, squares,
// castling modes, moves and the library's error value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chess {

enum class Color : std::uint8_t { white = 0, black = 1 };

constexpr Color operator~(Color c) { return c == Color::white ? Color::black : Color::white; }
constexpr int index(Color c) { return static_cast<int>(c); }

// `none` stands for "no piece" where a piece type is optional (promotions).
enum class PieceType : std::uint8_t { none = 0, pawn, knight, bishop, rook, queen, king };

constexpr int index(PieceType t) { return static_cast<int>(t); }

struct Piece {
  Color color = Color::white;
  PieceType type = PieceType::none;
  friend constexpr bool operator==(Piece, Piece) = default;
};

// Squares are numbered file + 8 * rank: a1 = 0, b1 = 1, ..., h8 = 63.
using Square = std::uint8_t;
inline constexpr Square kNoSquare = 64;

constexpr Square make_square(int file, int rank) { return static_cast<Square>(file + 8 * rank); }
constexpr int square_file(Square s) { return s & 7; }
constexpr int square_rank(Square s) { return s >> 3; }
// The rank on which a side's pieces start: 0 for white, 7 for black.
constexpr int back_rank(Color c) { return c == Color::white ? 0 : 7; }

// "e4" and the like; a square outside the board gives "-".
std::string square_name(Square s);
// Reads exactly two characters such as "e4"; anything else gives nothing.
std::optional<Square> parse_square(std::string_view text);

// Castling rules: standard chess (king on the e-file, rooks on the a- and h-files) or Chess960
// (king and rooks on any back-rank files). The mode also decides how castling is written in UCI.
enum class CastlingMode : std::uint8_t { standard = 0, chess960 = 1 };
enum class CastlingSide : std::uint8_t { king_side = 0, queen_side = 1 };

enum class MoveKind : std::uint8_t { normal = 0, promotion = 1, en_passant = 2, castling = 3 };

// A move of a particular position in 16 bits. Castling is stored as the king's square and the
// castling rook's square, whatever the castling mode; UCI and packed forms translate it.
class Move {
 public:
  constexpr Move() = default;

  static constexpr Move normal(Square from, Square to) {
    return Move(from, to, MoveKind::normal, 0);
  }
  static constexpr Move promotion(Square from, Square to, PieceType piece) {
    return Move(from, to, MoveKind::promotion, index(piece) - index(PieceType::knight));
  }
  static constexpr Move en_passant(Square from, Square to) {
    return Move(from, to, MoveKind::en_passant, 0);
  }
  static constexpr Move castling(Square king, Square rook) {
    return Move(king, rook, MoveKind::castling, 0);
  }

  constexpr Square from() const { return static_cast<Square>(bits_ & 63); }
  // The destination; for castling, the castling rook's square.
  constexpr Square to() const { return static_cast<Square>((bits_ >> 6) & 63); }
  constexpr MoveKind kind() const { return static_cast<MoveKind>(bits_ >> 14); }
  // The piece a pawn becomes, or `none` for every other kind of move.
  constexpr PieceType promotion_piece() const {
    return kind() == MoveKind::promotion
               ? static_cast<PieceType>(((bits_ >> 12) & 3) + index(PieceType::knight))
               : PieceType::none;
  }
  constexpr bool is_castling() const { return kind() == MoveKind::castling; }
  // The default-constructed move, which no position ever generates.
  constexpr bool is_null() const { return bits_ == 0; }
  constexpr std::uint16_t raw() const { return bits_; }

  friend constexpr bool operator==(Move, Move) = default;

 private:
  constexpr Move(Square from, Square to, MoveKind kind, int extra)
      : bits_(static_cast<std::uint16_t>(from | (to << 6) | (extra << 12) |
                                         (static_cast<int>(kind) << 14))) {}
  std::uint16_t bits_ = 0;
};

// A fixed-capacity list of moves; no position has more than 218 legal moves.
class MoveList {
 public:
  static constexpr std::size_t kCapacity = 256;
  MoveList() {}  // leaves the moves unset (see below)
  void push(Move m) { moves_[size_++] = m; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  Move operator[](std::size_t i) const { return moves_[i]; }
  const Move* begin() const { return moves_; }
  const Move* end() const { return moves_ + size_; }
  bool contains(Move m) const;

 private:
  // Not set when a list is made: its moves are only read after they were pushed, and setting
  // all 256 of them cost as much as generating the few legal moves to one square that SAN
  // reading asks for. (In a union, the first push starts the array's lifetime.)
  union {
    Move moves_[kCapacity];
  };
  std::size_t size_ = 0;
};

// What went wrong when outside text or data did not give a position or a move.
enum class ErrorCode : std::uint8_t {
  fen_syntax,         // the text is not six well-formed FEN fields
  king_count,         // not exactly one king per side
  pawn_on_back_rank,  // a pawn on the first or last rank
  opponent_in_check,  // the side not to move is in check
  castling_rights,    // a castling right without its king and rook
  en_passant,         // an en-passant square that no double pawn step can have made
  san_syntax,         // the text does not read as SAN
  uci_syntax,         // the text does not read as a UCI move
  packed_syntax,      // a packed move with bits that are never written
  illegal_move,       // no legal move matches
  ambiguous_move,     // more than one legal move matches
  capture_mark,       // the SAN capture mark disagrees with the move
  missing_promotion,  // a promotion whose piece the SAN does not name
};

struct Error {
  ErrorCode code;
  std::string_view message;  // a fixed English sentence; static storage
};

// A move text that no legal move matches, from SAN and UCI alike.
inline constexpr Error kNoLegalMove{ErrorCode::illegal_move, "No legal move matches"};

}  // namespace chess
