// Position set-up and validation, board queries and playing moves.
#include "chess/position.hpp"

#include <algorithm>
#include <limits>

namespace chess {

namespace {

// Packs the type into the low three bits and the colour into bit 3; decode below and piece_at in
// the header unpack the same layout, so all three must change together.
constexpr std::uint8_t encode(Piece p) {
  return static_cast<std::uint8_t>(index(p.type) + 8 * index(p.color));
}

constexpr Piece decode(std::uint8_t code) {
  return Piece{static_cast<Color>(code >> 3), static_cast<PieceType>(code & 7)};
}

constexpr Error kKingCount{ErrorCode::king_count, "Each side must have exactly one king"};
constexpr Error kPawnOnBackRank{ErrorCode::pawn_on_back_rank,
                                "Pawns cannot stand on the first or last rank"};
constexpr Error kOpponentInCheck{ErrorCode::opponent_in_check, "The side not to move is in check"};
constexpr Error kCastlingRights{ErrorCode::castling_rights,
                                "Castling rights do not match a king and rook"};
constexpr Error kEnPassant{ErrorCode::en_passant, "Impossible en-passant square"};

// Where king and rook end up after castling on a side.
constexpr Square king_target(Color c, CastlingSide side) {
  // Files 6 and 2 are the g- and c-files, 5 and 3 the f- and d-files, whatever file king and rook
  // start on, so Chess960 castling ends on the same squares as standard castling.
  return make_square(side == CastlingSide::king_side ? 6 : 2, back_rank(c));
}
constexpr Square rook_target(Color c, CastlingSide side) {
  return make_square(side == CastlingSide::king_side ? 5 : 3, back_rank(c));
}

}  // namespace

std::string square_name(Square s) {
  // Any value of 64 or more prints as "-"; otherwise the file letter comes first, then the rank
  // digit, so file 4 and rank 3 give "e4".
  if (s >= 64) return "-";
  return std::string{static_cast<char>('a' + square_file(s)),
                     static_cast<char>('1' + square_rank(s))};
}

std::optional<Square> parse_square(std::string_view text) {
  // Accepts exactly two characters, a lower-case file and then a rank; "E4", "e9" and "e4 " all
  // give nullopt.
  if (text.size() != 2 || text[0] < 'a' || text[0] > 'h' || text[1] < '1' || text[1] > '8') {
    return std::nullopt;
  }
  return make_square(text[0] - 'a', text[1] - '1');
}

bool MoveList::contains(Move m) const { return std::find(begin(), end(), m) != end(); }

// Delegates to initial(), so a default-constructed position uses standard castling mode.
Position::Position() : Position(initial()) {}

Position Position::initial(CastlingMode mode) {
  init_tables();
  Position p{Empty{}};
  constexpr PieceType kBackRank[8] = {PieceType::rook,   PieceType::knight, PieceType::bishop,
                                      PieceType::queen,  PieceType::king,   PieceType::bishop,
                                      PieceType::knight, PieceType::rook};
  for (int f = 0; f < 8; ++f) {
    p.put(make_square(f, 0), Piece{Color::white, kBackRank[f]});
    p.put(make_square(f, 1), Piece{Color::white, PieceType::pawn});
    p.put(make_square(f, 6), Piece{Color::black, PieceType::pawn});
    p.put(make_square(f, 7), Piece{Color::black, kBackRank[f]});
  }
  // Castling rights are stored as rook squares: for each colour the h-file rook and then the
  // a-file rook, on the first rank for white and the eighth for black.
  p.castling_rooks_ = {
      {{make_square(7, 0), make_square(0, 0)}, {make_square(7, 7), make_square(0, 7)}}};
  p.mode_ = mode;
  return p;
}

std::expected<Position, Error> Position::from_setup(const Setup& setup, CastlingMode mode) {
  init_tables();
  Position p{Empty{}};
  // Squares holding nullopt or a piece of type none stay empty; every other piece is placed
  // unchecked, and the checks below run on the finished board.
  for (Square s = 0; s < 64; ++s) {
    if (setup.board[s] && setup.board[s]->type != PieceType::none) p.put(s, *setup.board[s]);
  }
  p.side_ = setup.side_to_move;
  p.mode_ = mode;
  p.halfmove_ = setup.halfmove_clock;
  // A fullmove number of 0 is raised to 1; the halfmove clock is kept as given.
  p.fullmove_ = std::max<std::uint32_t>(setup.fullmove_number, 1);

  // The king count must be checked first, because king_square below takes the lowest king bit and
  // means nothing with no king or two kings.
  if (popcount(p.pieces(Color::white, PieceType::king)) != 1 ||
      popcount(p.pieces(Color::black, PieceType::king)) != 1) {
    return std::unexpected(kKingCount);
  }
  if (p.pieces(PieceType::pawn) & (kRank1 | kRank8)) return std::unexpected(kPawnOnBackRank);
  Color them = ~p.side_;
  // If the side to move already attacks the other king, the previous move left its own king in
  // check, so the set-up could not arise.
  if (p.attackers(p.king_square(them), p.side_, p.occupied())) {
    return std::unexpected(kOpponentInCheck);
  }

  for (Color c : {Color::white, Color::black}) {
    for (CastlingSide side : {CastlingSide::king_side, CastlingSide::queen_side}) {
      Square rook = setup.castling_rooks[index(c)][static_cast<int>(side)];
      if (rook == kNoSquare) continue;
      Square king = p.king_square(c);
      // Each right needs its colour's king and the named rook on the back rank, with the rook on
      // the matching side of the king (a higher file for king side). Example: king b1 with rook a1
      // is a valid queen-side right in Chess960 mode, but it is rejected in standard mode, which
      // needs the king on e1 and the rook on a1 or h1.
      bool ok = rook < 64 && square_rank(king) == back_rank(c) &&
                square_rank(rook) == back_rank(c) && p.piece_at(rook) == Piece{c, PieceType::rook};
      if (ok) {
        bool higher = square_file(rook) > square_file(king);
        ok = higher == (side == CastlingSide::king_side);
      }
      if (ok && mode == CastlingMode::standard) {
        ok = square_file(king) == 4 &&
             square_file(rook) == (side == CastlingSide::king_side ? 7 : 0);
      }
      if (!ok) return std::unexpected(kCastlingRights);
      p.castling_rooks_[index(c)][static_cast<int>(side)] = rook;
    }
  }

  if (setup.en_passant != kNoSquare) {
    // The square a pawn of the side not to move skipped: third rank from its side, empty,
    // with the origin square empty too and the pawn just in front.
    Square ep = setup.en_passant;
    bool ok = ep < 64;
    if (ok) {
      // Example with white to move: an en-passant square on e6 (rank index 5) needs e6 and e7
      // empty and a black pawn on e5.
      int rank = p.side_ == Color::white ? 5 : 2;
      int dir = p.side_ == Color::white ? 8 : -8;
      ok = square_rank(ep) == rank && !(p.occupied() & bit(ep)) &&
           !(p.occupied() & bit(static_cast<Square>(ep + dir))) &&
           p.piece_at(static_cast<Square>(ep - dir)) == Piece{them, PieceType::pawn};
    }
    if (!ok) return std::unexpected(kEnPassant);
    p.en_passant_ = ep;
  }
  return p;
}

std::optional<Square> Position::castling_rook(Color c, CastlingSide side) const {
  Square s = castling_rooks_[index(c)][static_cast<int>(side)];
  if (s == kNoSquare) return std::nullopt;
  return s;
}

std::optional<Square> Position::en_passant_square() const {
  if (en_passant_ == kNoSquare) return std::nullopt;
  return en_passant_;
}

std::optional<Square> Position::legal_en_passant_square() const {
  if (en_passant_ == kNoSquare) return std::nullopt;
  // Cheap test first: most double steps land next to no enemy pawn.
  if (!(pawn_attacks(~side_, en_passant_) & pieces(side_, PieceType::pawn))) return std::nullopt;
  // The full legal list is needed because an adjacent pawn may be pinned, or the capture may leave
  // the king in check, and only the generator's test on the board after the capture rules these
  // out.
  for (Move m : legal_moves()) {
    if (m.kind() == MoveKind::en_passant) return en_passant_;
  }
  return std::nullopt;
}

// Looks outward from s. A pawn of `by` attacks s exactly where a pawn of the other colour on s
// would attack, and the same reversal holds for knights, kings and sliders. Only the sliders see
// `occupied`; the piece sets come from the real board, so a caller that drops a piece from the
// occupancy must mask that piece out of the result itself, as the en-passant tests do.
Bitboard Position::attackers(Square s, Color by, Bitboard occupied) const {
  Bitboard them = pieces(by);
  Bitboard diagonal = pieces(PieceType::bishop) | pieces(PieceType::queen);
  Bitboard straight = pieces(PieceType::rook) | pieces(PieceType::queen);
  return them & ((pawn_attacks(~by, s) & pieces(PieceType::pawn)) |
                 (knight_attacks(s) & pieces(PieceType::knight)) |
                 (king_attacks(s) & pieces(PieceType::king)) |
                 (bishop_attacks(s, occupied) & diagonal) | (rook_attacks(s, occupied) & straight));
}

Bitboard Position::checkers() const { return attackers(king_square(side_), ~side_, occupied()); }

// An empty from-square gives PieceType::none instead of decoding 0.
PieceType Position::moved_piece(Move m) const {
  return board_[m.from()] ? decode(board_[m.from()]).type : PieceType::none;
}

// En passant lands on an empty square, so it must be answered before the enemy test; a castling
// move goes from the king to the mover's own rook.
bool Position::is_capture(Move m) const {
  if (m.kind() == MoveKind::en_passant) return true;
  if (m.kind() == MoveKind::castling) return false;
  return (pieces(~side_) & bit(m.to())) != 0;
}

// Plays the move on a copy, so each call costs a full move plus a checkers query.
bool Position::gives_check(Move m) const { return after(m).in_check(); }

// Only sets bits, so the square must be empty first, or the old piece's type and colour bits would
// stay set; play removes before each put.
void Position::put(Square s, Piece p) {
  board_[s] = encode(p);
  by_type_[index(p.type)] |= bit(s);
  by_color_[index(p.color)] |= bit(s);
}

// An empty square is left alone, so the bitboards are cleared only for a piece actually there.
void Position::remove(Square s) {
  if (!board_[s]) return;
  Piece p = decode(board_[s]);
  board_[s] = 0;
  by_type_[index(p.type)] &= ~bit(s);
  by_color_[index(p.color)] &= ~bit(s);
}

// Clears every right, of either colour, whose rook square is s; play uses this for a rook leaving
// s and for a piece taken on s.
void Position::clear_castling_on(Square s) {
  for (auto& colour : castling_rooks_) {
    for (Square& rook : colour) {
      if (rook == s) rook = kNoSquare;
    }
  }
}

void Position::play(Move m) {
  Color us = side_;
  Square from = m.from();
  Square to = m.to();
  Piece mover = decode(board_[from]);
  bool reset_clock = mover.type == PieceType::pawn;
  // The en-passant square lasts one move: it is cleared here and set again only by a double pawn
  // step below.
  en_passant_ = kNoSquare;

  switch (m.kind()) {
    case MoveKind::castling: {
      CastlingSide side = castling_side(m);
      // Both squares are emptied before either piece is placed, because in Chess960 a target may
      // be the other mover's start; for example, a king on f1 castling king-side with the h1 rook
      // puts that rook on f1.
      remove(from);
      remove(to);
      put(king_target(us, side), Piece{us, PieceType::king});
      put(rook_target(us, side), Piece{us, PieceType::rook});
      castling_rooks_[index(us)] = {kNoSquare, kNoSquare};
      break;
    }
    case MoveKind::en_passant:
      // The taken pawn stands on the destination's file and the origin's rank, so e5xd6 removes
      // the pawn on d5.
      remove(make_square(square_file(to), square_rank(from)));
      remove(from);
      put(to, mover);
      break;
    case MoveKind::promotion:
    case MoveKind::normal:
      // A capture resets the halfmove clock and drops a castling right whose rook was taken here.
      if (board_[to]) {
        reset_clock = true;
        clear_castling_on(to);
        remove(to);
      }
      remove(from);
      put(to, m.kind() == MoveKind::promotion ? Piece{us, m.promotion_piece()} : mover);
      // A king move drops both rights of its side; any other move drops the right tied to its
      // from-square, if a castling rook left it.
      if (mover.type == PieceType::king) {
        castling_rooks_[index(us)] = {kNoSquare, kNoSquare};
      } else {
        clear_castling_on(from);
      }
      // A double step is the only pawn move sixteen squares long, so its from and to squares XOR
      // to 16 (for example 12 and 28); their midpoint, 20, is the skipped square.
      if (mover.type == PieceType::pawn && (from ^ to) == 16) {
        en_passant_ = static_cast<Square>((from + to) / 2);
      }
      break;
  }

  // Pawn moves, en passant included, and captures reset the clock; otherwise it counts up and
  // stops at the uint32 maximum instead of wrapping.
  if (reset_clock) {
    halfmove_ = 0;
  } else if (halfmove_ < std::numeric_limits<std::uint32_t>::max()) {
    ++halfmove_;
  }
  // The fullmove number advances only after Black's move.
  if (us == Color::black && fullmove_ < std::numeric_limits<std::uint32_t>::max()) ++fullmove_;
  side_ = ~us;
}

}  // namespace chess
