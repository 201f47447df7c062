// ScidBoard: the Scid reader's own small model of standard chess. It replays decoded game
// records: lenient FEN reading and writing, legal moves, making moves and SAN. Nothing outside
// the Scid reader uses it.
//
// Squares are 0..63: file = square % 8 (0 = file a), rank = square / 8 (0 = rank 1).
// A square's content is one byte: 0 when empty, else make_piece(colour, type).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scid {

using ScidSquare = std::uint8_t;

enum class ScidColor : std::uint8_t { kWhite = 0, kBlack = 1 };
enum class ScidPieceType : std::uint8_t {
  kPawn = 0,
  kKnight = 1,
  kBishop = 2,
  kRook = 3,
  kQueen = 4,
  kKing = 5
};

[[nodiscard]] constexpr ScidColor opposite(ScidColor c) {
  return c == ScidColor::kWhite ? ScidColor::kBlack : ScidColor::kWhite;
}
[[nodiscard]] constexpr std::uint8_t make_piece(ScidColor c, ScidPieceType t) {
  return static_cast<std::uint8_t>(1 + static_cast<int>(c) * 8 + static_cast<int>(t));
}
[[nodiscard]] constexpr ScidColor piece_color(std::uint8_t piece) {
  return piece >= 9 ? ScidColor::kBlack : ScidColor::kWhite;
}
[[nodiscard]] constexpr ScidPieceType piece_type(std::uint8_t piece) {
  return static_cast<ScidPieceType>((piece - 1) & 7);
}
[[nodiscard]] constexpr int file_of(int square) { return square & 7; }
[[nodiscard]] constexpr int rank_of(int square) { return square >> 3; }
[[nodiscard]] constexpr ScidSquare make_square(int file, int rank) {
  return static_cast<ScidSquare>(rank * 8 + file);
}
// "e4" for square 28.
[[nodiscard]] std::string square_name(ScidSquare square);

struct ScidMove {
  enum class Kind : std::uint8_t { kNormal, kCastling, kEnPassant, kPromotion };
  Kind kind = Kind::kNormal;
  // Knight, bishop, rook or queen for a promotion; empty otherwise.
  std::optional<ScidPieceType> promotion;
  ScidSquare from = 0;
  // For castling, the king's destination on file g or c.
  ScidSquare to = 0;

  friend bool operator==(const ScidMove&, const ScidMove&) = default;
};

// The board refuses a text or a move; callers show no detail of it.
enum class ScidBoardError : std::uint8_t { kInvalidFen, kInvalidMove };

struct ScidBoard {
  static constexpr std::size_t kWhiteKingSide = 0;
  static constexpr std::size_t kWhiteQueenSide = 1;
  static constexpr std::size_t kBlackKingSide = 2;
  static constexpr std::size_t kBlackQueenSide = 3;

  std::array<bool, 4> castling{};  // K, Q, k, q
  std::optional<ScidSquare> en_passant;
  std::array<std::uint8_t, 64> squares{};
  std::uint16_t fullmove = 1;
  ScidColor side_to_move = ScidColor::kWhite;
  std::uint8_t halfmove_clock = 0;

  [[nodiscard]] static ScidBoard standard();
  // The standard start position's FEN.
  [[nodiscard]] static const std::string& standard_fen();
  // Lenient six-field FEN: runs of Unicode white space separate fields; castling letters in
  // any order (repeats allowed); rights and en passant square are not checked against pieces.
  [[nodiscard]] static std::expected<ScidBoard, ScidBoardError> from_fen(std::string_view fen);
  [[nodiscard]] std::string to_fen() const;

  [[nodiscard]] std::vector<ScidMove> legal_moves() const;
  [[nodiscard]] bool is_attacked(ScidSquare square, ScidColor by) const;
  // Makes a move taken to be legal; fails on an empty from square, a promotion without a
  // piece, a castling without a piece in the corner, and any move that would capture a king.
  [[nodiscard]] std::expected<ScidBoard, ScidBoardError> apply(const ScidMove& move) const;
  // Makes the move only if it is one of legal_moves() (same kind, squares and promotion).
  [[nodiscard]] std::expected<ScidBoard, ScidBoardError> play(const ScidMove& move) const;
  // The SAN of a legal move of this position.
  [[nodiscard]] std::string san(const ScidMove& move) const;
  // The same, given the board that the move leads to.
  [[nodiscard]] std::string san(const ScidMove& move, const ScidBoard& after) const;

  // The legal move with these squares and promotion, if there is one: the same answer as a
  // search of legal_moves(), without generating them all. `after`, when given, receives the
  // board that the move leads to.
  [[nodiscard]] std::optional<ScidMove> find_legal_move(ScidSquare from, ScidSquare to,
                                                        std::optional<ScidPieceType> promotion,
                                                        ScidBoard* after = nullptr) const;
  [[nodiscard]] bool has_legal_move() const;
  [[nodiscard]] bool in_check() const;
  // Whether the side's king(s) stand unattacked (true when the side has no king).
  [[nodiscard]] bool king_safe(ScidColor side) const;
  [[nodiscard]] int count_pieces(std::uint8_t piece) const;

  friend bool operator==(const ScidBoard&, const ScidBoard&) = default;
};

}  // namespace scid
