// SAN reading (syntax, then resolution against the legal moves) and writing.
#include "chess/san.hpp"

namespace chess {

namespace {

constexpr Error kSanSyntax{ErrorCode::san_syntax, "Not a SAN move"};
constexpr Error kAmbiguous{ErrorCode::ambiguous_move, "Ambiguous SAN move"};
constexpr Error kCaptureMark{ErrorCode::capture_mark, "SAN capture mark does not match the move"};
constexpr Error kMissingPromotion{ErrorCode::missing_promotion,
                                  "SAN does not name the promotion piece"};

bool is_file(char c) { return c >= 'a' && c <= 'h'; }
bool is_rank(char c) { return c >= '1' && c <= '8'; }

// Only upper-case letters name pieces; a lower-case b is a file, so "bxc3" is read as a pawn
// capture.
std::optional<PieceType> piece_from_san_letter(char c) {
  switch (c) {
    case 'N':
      return PieceType::knight;
    case 'B':
      return PieceType::bishop;
    case 'R':
      return PieceType::rook;
    case 'Q':
      return PieceType::queen;
    case 'K':
      return PieceType::king;
    default:
      return std::nullopt;
  }
}

char san_letter(PieceType t) {
  constexpr char kLetters[] = "  NBRQK";
  return kLetters[index(t)];
}

// Whether text[1, end) is exactly a piece move's body, [file][rank][x]<file><rank>; if so, its
// parts go into `out`.
bool read_piece_body(std::string_view text, std::size_t end, SanMove& out) {
  // The caller passes end >= 3, so the destination's two characters are at end - 2 and end - 1.
  // "Nbd7" with end 4 gives d7 with from_file b; "R1xe4" with end 5 sees the x and then reads 1 as
  // from_rank; "Nxe4" leaves nothing between the letter and the x, which is allowed.
  if (!is_file(text[end - 2]) || !is_rank(text[end - 1])) return false;
  std::size_t begin = 1;
  std::size_t stop = end - 2;
  const bool capture = stop > begin && text[stop - 1] == 'x';
  if (capture) --stop;
  std::optional<int> from_file;
  std::optional<int> from_rank;
  if (begin < stop && is_file(text[begin])) from_file = text[begin++] - 'a';
  if (begin < stop && is_rank(text[begin])) from_rank = text[begin++] - '1';
  // Anything left over, such as a second file or an x out of place, rejects this end.
  if (begin != stop) return false;
  out.to = make_square(text[end - 2] - 'a', text[end - 1] - '1');
  out.capture = capture;
  out.from_file = from_file;
  out.from_rank = from_rank;
  out.length = end;
  return true;
}

void read_suffix(std::string_view text, SanMove& m) {
  // Only the one character after the move is examined; anything beyond it is left to the caller.
  if (m.length < text.size()) {
    if (text[m.length] == '+') m.suffix = SanSuffix::check;
    if (text[m.length] == '#') m.suffix = SanSuffix::mate;
  }
}

}  // namespace

std::expected<SanMove, Error> parse_san(std::string_view text) {
  SanMove m;
  if (text.empty()) return std::unexpected(kSanSyntax);
  if (text[0] == 'O') {
    // The longer form is tested second, so "O-O-O" is never taken as "O-O"; a digit-zero "0-0"
    // does not reach this branch and fails as syntax.
    if (!text.starts_with("O-O")) return std::unexpected(kSanSyntax);
    const bool queen_side = text.starts_with("O-O-O");
    m.castling = queen_side ? CastlingSide::queen_side : CastlingSide::king_side;
    m.piece = PieceType::king;
    m.length = queen_side ? 5 : 3;
  } else if (auto piece = piece_from_san_letter(text[0])) {
    m.piece = *piece;
    // The body is at most [file][rank][x]<file><rank>; take the longest prefix that fits.
    std::size_t run = 1;
    while (run < text.size() && run < 7 &&
           (is_file(text[run]) || is_rank(text[run]) || text[run] == 'x')) {
      ++run;
    }
    bool found = false;
    // Ends are tried from the longest down to 3, and the first that parses wins; "Ngf3" reads at
    // end 4 as a knight from the g-file to f3.
    for (std::size_t end = run; end >= 3 && !found; --end) found = read_piece_body(text, end, m);
    if (!found) return std::unexpected(kSanSyntax);
  } else if (text.size() >= 2 && is_file(text[0])) {
    m.piece = PieceType::pawn;
    // A bare destination is a push; a file, an x and a destination make a capture, whose from-file
    // resolve_san must match.
    if (is_rank(text[1])) {
      m.to = make_square(text[0] - 'a', text[1] - '1');
      m.length = 2;
    } else if (text.size() >= 4 && text[1] == 'x' && is_file(text[2]) && is_rank(text[3])) {
      m.from_file = text[0] - 'a';
      m.capture = true;
      m.to = make_square(text[2] - 'a', text[3] - '1');
      m.length = 4;
    } else {
      return std::unexpected(kSanSyntax);
    }
    // A promotion needs both the = and a piece letter other than K; otherwise the = is left unread
    // and length does not cover it.
    if (m.length + 1 < text.size() && text[m.length] == '=') {
      auto promo = piece_from_san_letter(text[m.length + 1]);
      if (promo && *promo != PieceType::king) {
        m.promotion = *promo;
        m.length += 2;
      }
    }
  } else {
    return std::unexpected(kSanSyntax);
  }
  read_suffix(text, m);
  return m;
}

std::expected<Move, Error> resolve_san(const Position& pos, const SanMove& san) {
  MoveList moves;
  // Castling is searched among all legal moves, since legal_moves_to never yields it; only the
  // side must match, not the squares, so Chess960 castling reads the same way.
  if (san.castling) {
    pos.legal_moves(moves);
    for (Move m : moves) {
      if (m.is_castling() && Position::castling_side(m) == *san.castling) return m;
    }
    return std::unexpected(kNoLegalMove);
  }
  // A pawn move without a named file is a push along the destination's file.
  std::optional<int> from_file = san.from_file;
  if (san.piece == PieceType::pawn && !from_file) from_file = square_file(san.to);

  // Only pieces of the named type that reach san.to are generated, and each is already tested for
  // king safety.
  pos.legal_moves_to(san.to, san.piece, moves);
  Move found;
  int matches = 0;
  bool unnamed_promotion = false;
  for (Move m : moves) {
    if (from_file && square_file(m.from()) != *from_file) continue;
    if (san.from_rank && square_rank(m.from()) != *san.from_rank) continue;
    // A move counts only when its promotion piece equals the named one. When the text names none
    // but a promotion would otherwise match, as with "e8" and a pawn on e7, the failure is
    // reported as a missing promotion piece rather than as no legal move.
    if (m.promotion_piece() != san.promotion) {
      if (san.promotion == PieceType::none) unnamed_promotion = true;
      continue;
    }
    found = m;
    ++matches;
  }
  if (matches == 0) return std::unexpected(unnamed_promotion ? kMissingPromotion : kNoLegalMove);
  if (matches > 1) return std::unexpected(kAmbiguous);
  // The x mark is checked only after a unique move is found, so "Nf3" for a capture and "Nxf3" for
  // a quiet move both fail with kCaptureMark.
  if (pos.is_capture(found) != san.capture) return std::unexpected(kCaptureMark);
  return found;
}

std::expected<Move, Error> read_san(const Position& pos, std::string_view text) {
  auto san = parse_san(text);
  if (!san) return std::unexpected(san.error());
  // parse_san may stop before the end of the text, so trailing characters such as the ! in "e4!"
  // turn the whole text into a syntax error.
  if (san->total_length() != text.size()) return std::unexpected(kSanSyntax);
  return resolve_san(pos, *san);
}

std::string write_san(const Position& pos, Move move, SanMarks marks) {
  std::string out;
  if (move.is_castling()) {
    out = Position::castling_side(move) == CastlingSide::king_side ? "O-O" : "O-O-O";
  } else {
    PieceType piece = pos.moved_piece(move);
    bool capture = pos.is_capture(move);
    if (piece == PieceType::pawn) {
      // A pawn capture names its from-file; a push never needs one.
      if (capture) {
        out.push_back(static_cast<char>('a' + square_file(move.from())));
        out.push_back('x');
      }
      out += square_name(move.to());
      if (move.kind() == MoveKind::promotion) {
        out.push_back('=');
        out.push_back(san_letter(move.promotion_piece()));
      }
    } else {
      out.push_back(san_letter(piece));
      // A side has one king, so a king move never needs disambiguation.
      if (piece != PieceType::king) {
        bool others = false;
        bool same_file = false;
        bool same_rank = false;
        MoveList rivals;
        // Other pieces of the same type that legally reach the destination decide the
        // disambiguation: the from-file if no rival shares it, else the rank, else the full
        // square. With rooks on a1 and a5 both able to reach a3, the file is shared, so the move
        // from a1 is written "R1a3".
        pos.legal_moves_to(move.to(), piece, rivals);
        for (Move m : rivals) {
          if (m == move) continue;
          others = true;
          same_file |= square_file(m.from()) == square_file(move.from());
          same_rank |= square_rank(m.from()) == square_rank(move.from());
        }
        if (others) {
          if (!same_file) {
            out.push_back(static_cast<char>('a' + square_file(move.from())));
          } else if (!same_rank) {
            out.push_back(static_cast<char>('1' + square_rank(move.from())));
          } else {
            out += square_name(move.from());
          }
        }
      }
      if (capture) out.push_back('x');
      out += square_name(move.to());
    }
  }
  if (marks == SanMarks::with_check) {
    Position next = pos.after(move);
    // The move is played on a copy; a check with no legal reply is mate and gets # instead of +.
    if (next.in_check()) out.push_back(next.has_legal_moves() ? '+' : '#');
  }
  return out;
}

std::string write_san_as_read(const SanMove& san) {
  std::string out;
  append_san_as_read(san, out);
  return out;
}

// Rebuilds the text from the parsed parts without any position, so disambiguation, capture mark
// and suffix appear as they were read, not as write_san would produce them.
void append_san_as_read(const SanMove& san, std::string& out) {
  if (san.castling) {
    out += *san.castling == CastlingSide::king_side ? "O-O" : "O-O-O";
  } else {
    if (san.piece != PieceType::pawn) out.push_back(san_letter(san.piece));
    if (san.from_file) out.push_back(static_cast<char>('a' + *san.from_file));
    if (san.from_rank) out.push_back(static_cast<char>('1' + *san.from_rank));
    if (san.capture) out.push_back('x');
    out.push_back(static_cast<char>('a' + square_file(san.to)));
    out.push_back(static_cast<char>('1' + square_rank(san.to)));
    if (san.promotion != PieceType::none) {
      out.push_back('=');
      out.push_back(san_letter(san.promotion));
    }
  }
  if (san.suffix == SanSuffix::check) out.push_back('+');
  if (san.suffix == SanSuffix::mate) out.push_back('#');
}

}  // namespace chess
