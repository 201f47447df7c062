// UCI move text and packed moves.
#include "chess/uci.hpp"

namespace chess {

namespace {

constexpr Error kUciSyntax{ErrorCode::uci_syntax, "Not a UCI move"};
constexpr Error kPackedSyntax{ErrorCode::packed_syntax, "Invalid packed move"};

// Where the king ends up when it castles with this move.
Square king_destination(Move m) {
  // The king lands on the g-file (6) or the c-file (2) of its own rank in both modes, so it does
  // not depend on the rook's file. For example, king e1 with rook h1 gives g1 and king e8 with
  // rook a8 gives c8.
  int file = Position::castling_side(m) == CastlingSide::king_side ? 6 : 2;
  return make_square(file, square_rank(m.from()));
}

char promotion_letter(PieceType t) {
  switch (t) {
    case PieceType::knight:
      return 'n';
    case PieceType::bishop:
      return 'b';
    case PieceType::rook:
      return 'r';
    default:
      return 'q';
  }
}

}  // namespace

std::expected<UciMove, Error> parse_uci(std::string_view text) {
  // This length check lets the two substr calls below take fixed slices, and text[4] is read only
  // when a fifth character exists.
  if (text.size() != 4 && text.size() != 5) return std::unexpected(kUciSyntax);
  auto from = parse_square(text.substr(0, 2));
  auto to = parse_square(text.substr(2, 2));
  if (!from || !to) return std::unexpected(kUciSyntax);
  UciMove m{*from, *to, PieceType::none};
  if (text.size() == 5) {
    switch (text[4]) {
      case 'q':
        m.promotion = PieceType::queen;
        break;
      case 'r':
        m.promotion = PieceType::rook;
        break;
      case 'b':
        m.promotion = PieceType::bishop;
        break;
      case 'n':
        m.promotion = PieceType::knight;
        break;
      default:
        return std::unexpected(kUciSyntax);
    }
  }
  return m;
}

std::expected<Move, Error> resolve_uci(const Position& pos, const UciMove& uci) {
  // The function scans every legal move and returns the first that matches. Moves from other
  // origins are skipped first because the origin must always match exactly.
  for (Move m : pos.legal_moves()) {
    if (m.from() != uci.from) continue;
    if (m.is_castling()) {
      // A promotion letter never names castling, so "e1g1q" does not castle.
      if (uci.promotion != PieceType::none) continue;
      // Onto the own rook (any mode), or the king's two-file step from the e-file.
      bool onto_rook = uci.to == m.to();
      // The two-file form is accepted only for a king starting on the e-file, in either mode. Any
      // king, including a Chess960 one, can castle by moving onto its own rook.
      bool two_files = square_file(m.from()) == 4 && uci.to == king_destination(m);
      if (onto_rook || two_files) return m;
      continue;
    }
    // A normal or en-passant move has promotion_piece() none, so a letter never matches it. A
    // promotion move needs its letter, so "e7e8" matches none of the four promotions.
    if (m.to() == uci.to && m.promotion_piece() == uci.promotion) return m;
  }
  return std::unexpected(kNoLegalMove);
}

std::expected<Move, Error> read_uci(const Position& pos, std::string_view text) {
  auto uci = parse_uci(text);
  if (!uci) return std::unexpected(uci.error());
  return resolve_uci(pos, *uci);
}

std::string write_uci(Move move, CastlingMode mode) {
  Square to = move.to();
  // Only standard mode turns the rook square into the king's target. Castling from e1 with rook h1
  // is written "e1g1" in standard mode and "e1h1" in Chess960 mode.
  if (move.is_castling() && mode == CastlingMode::standard) to = king_destination(move);
  std::string out = square_name(move.from()) + square_name(to);
  if (move.kind() == MoveKind::promotion) out.push_back(promotion_letter(move.promotion_piece()));
  return out;
}

std::uint16_t pack_move(Move move, CastlingMode mode) {
  Square to = move.to();
  if (move.is_castling() && mode == CastlingMode::standard) to = king_destination(move);
  // The packed field holds the PieceType index (knight 2 to queen 5), not Move's internal two-bit
  // offset. Any code up to 5 fits in bits 12-14, so bit 15 stays 0.
  int promotion = move.kind() == MoveKind::promotion ? index(move.promotion_piece()) : 0;
  return static_cast<std::uint16_t>(move.from() | (to << 6) | (promotion << 12));
}

std::expected<Move, Error> unpack_move(const Position& pos, std::uint16_t packed) {
  int promotion = (packed >> 12) & 7;
  // Code 0 means no promotion. Codes 1, 6 and 7 and bit 15 are never produced by pack_move, so
  // they are refused here.
  if ((packed & 0x8000) || promotion == 1 || promotion == 6 || promotion == 7) {
    return std::unexpected(kPackedSyntax);
  }
  // After the check, the code 0 or 2 to 5 casts straight to PieceType none or knight to queen.
  // Castling is then matched by resolve_uci, the same way as UCI text.
  UciMove uci{static_cast<Square>(packed & 63), static_cast<Square>((packed >> 6) & 63),
              static_cast<PieceType>(promotion)};
  return resolve_uci(pos, uci);
}

}  // namespace chess
