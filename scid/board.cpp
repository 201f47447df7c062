// The Scid reader's chess model: FEN, move generation, making moves and SAN.
#include "scid/board.hpp"

#include <cstdlib>

namespace scid {
namespace {

// These are the (file, rank) offsets of a knight's eight jumps. Their order is the order in which
// for_each_pseudo_move emits knight moves and make_tables fills the knight targets.
constexpr std::array<std::array<int, 2>, 8> kKnightSteps = {
    {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}}};
// These are the eight neighbouring (file, rank) offsets of a king, used for its steps and for the
// king targets of the tables.
constexpr std::array<std::array<int, 2>, 8> kKingSteps = {
    {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}}};
// These are ray directions 0 to 3 in the tables; is_attacked takes every direction below 4 to be a
// bishop's.
constexpr std::array<std::array<int, 2>, 4> kDiagonals = {{{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
// These are ray directions 4 to 7, the rook's.
constexpr std::array<std::array<int, 2>, 4> kLines = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
// Promotions are emitted in this order, so a queen promotion comes first among the four moves of
// one pawn step.
constexpr std::array<ScidPieceType, 4> kPromotionOrder = {
    ScidPieceType::kQueen, ScidPieceType::kRook, ScidPieceType::kBishop, ScidPieceType::kKnight};
// from_fen casts a letter's index here straight to ScidPieceType, and to_fen and san index it by
// type, so this order must match that enum's.
constexpr std::string_view kPieceLetters = "PNBRQK";

constexpr bool on_board(int file, int rank) {
  return file >= 0 && file < 8 && rank >= 0 && rank < 8;
}

// Precomputed targets: knight and king steps, and the eight rays (four diagonals first) from
// every square, nearest square first.
struct AttackTables {
  // Each square has up to eight knight targets; only the first knight_count entries of a row are
  // filled.
  std::array<std::array<std::uint8_t, 8>, 64> knight{};
  std::array<std::uint8_t, 64> knight_count{};
  std::array<std::array<std::uint8_t, 8>, 64> king{};
  std::array<std::uint8_t, 64> king_count{};
  // These are the squares along each of the eight directions, at most seven per ray, nearest
  // first; ray_length says how many are filled.
  std::array<std::array<std::array<std::uint8_t, 7>, 8>, 64> ray{};
  std::array<std::array<std::uint8_t, 8>, 64> ray_length{};
};

// Runs at compile time into kTables, with squares numbered rank * 8 + file. For square 1 (file 1,
// rank 0), only the jumps (1,2), (2,1) and (-1,2) stay on the board, so its knight row holds 18,
// 11 and 16 and knight_count is 3.
constexpr AttackTables make_tables() {
  AttackTables t;
  for (int s = 0; s < 64; ++s) {
    const int f = s & 7, r = s >> 3;
    for (const auto& [df, dr] : kKnightSteps) {
      if (on_board(f + df, r + dr)) {
        t.knight[s][t.knight_count[s]++] = static_cast<std::uint8_t>((r + dr) * 8 + f + df);
      }
    }
    for (const auto& [df, dr] : kKingSteps) {
      if (on_board(f + df, r + dr)) {
        t.king[s][t.king_count[s]++] = static_cast<std::uint8_t>((r + dr) * 8 + f + df);
      }
    }
    for (int d = 0; d < 8; ++d) {
      // The first four directions come from kDiagonals and the last four from kLines, which is the
      // split is_attacked relies on.
      const auto [df, dr] = d < 4 ? kDiagonals[d] : kLines[d - 4];
      for (int nf = f + df, nr = r + dr; on_board(nf, nr); nf += df, nr += dr) {
        t.ray[s][d][t.ray_length[s][d]++] = static_cast<std::uint8_t>(nr * 8 + nf);
      }
    }
  }
  return t;
}

constexpr AttackTables kTables = make_tables();

// A pawn moves +1 rank per step for White and -1 for Black.
int forward(ScidColor c) { return c == ScidColor::kWhite ? 1 : -1; }
int pawn_start_rank(ScidColor c) { return c == ScidColor::kWhite ? 1 : 6; }
int last_rank(ScidColor c) { return c == ScidColor::kWhite ? 7 : 0; }

// Returns the index into ScidBoard::castling of the side's king-side right.
std::size_t king_side_right(ScidColor c) {
  return c == ScidColor::kWhite ? ScidBoard::kWhiteKingSide : ScidBoard::kBlackKingSide;
}
std::size_t queen_side_right(ScidColor c) {
  return c == ScidColor::kWhite ? ScidBoard::kWhiteQueenSide : ScidBoard::kBlackQueenSide;
}

// A zero byte is an empty square and is never a king.
bool is_king(std::uint8_t piece) { return piece != 0 && piece_type(piece) == ScidPieceType::kKing; }

// A piece may land on an empty square or on an enemy piece other than a king: no move of this
// model ever captures a king, whatever position it was given.
bool can_land(const ScidBoard& b, int square, ScidColor us) {
  const std::uint8_t p = b.squares[static_cast<std::size_t>(square)];
  return p == 0 || (piece_color(p) != us && !is_king(p));
}

// Calls `emit(move)` for every pseudo-legal move of the side to move; stops early when
// `emit` returns false. Returns false when stopped.
template <typename Emit>
bool for_each_pseudo_move(const ScidBoard& b, Emit&& emit) {
  const ScidColor us = b.side_to_move;
  const ScidColor them = opposite(us);
  // Squares are visited from 0 to 63 and each piece's moves follow the step tables, so legal_moves
  // lists moves in board order, not by kind.
  for (int from = 0; from < 64; ++from) {
    const std::uint8_t piece = b.squares[static_cast<std::size_t>(from)];
    if (piece == 0 || piece_color(piece) != us) continue;
    const int f = file_of(from);
    const int r = rank_of(from);
    const auto sq = [](int file, int rank) { return make_square(file, rank); };
    // A pawn move onto the last rank becomes four promotion moves, one per kPromotionOrder entry,
    // and stops as soon as emit refuses one.
    const auto emit_pawn = [&](int to, bool en_passant) {
      const ScidSquare s = static_cast<ScidSquare>(from);
      const ScidSquare t = static_cast<ScidSquare>(to);
      if (en_passant) return emit(ScidMove{ScidMove::Kind::kEnPassant, std::nullopt, s, t});
      if (rank_of(to) == last_rank(us)) {
        for (ScidPieceType promo : kPromotionOrder) {
          if (!emit(ScidMove{ScidMove::Kind::kPromotion, promo, s, t})) return false;
        }
        return true;
      }
      return emit(ScidMove{ScidMove::Kind::kNormal, std::nullopt, s, t});
    };
    const auto emit_normal = [&](int to) {
      return emit(ScidMove{ScidMove::Kind::kNormal, std::nullopt, static_cast<ScidSquare>(from),
                           static_cast<ScidSquare>(to)});
    };
    switch (piece_type(piece)) {
      case ScidPieceType::kPawn: {
        const int nr = r + forward(us);
        // A pawn standing on its last rank, as a FEN may place it, has no square ahead and so no
        // move.
        if (nr < 0 || nr > 7) break;
        const int one = sq(f, nr);
        if (b.squares[static_cast<std::size_t>(one)] == 0) {
          if (!emit_pawn(one, false)) return false;
          // The double step is tried only inside this branch, so besides the start rank and an
          // empty landing square it needs the square it passes over to be empty.
          const int two_rank = nr + forward(us);
          if (r == pawn_start_rank(us) && on_board(f, two_rank) &&
              b.squares[static_cast<std::size_t>(sq(f, two_rank))] == 0) {
            if (!emit_normal(sq(f, two_rank))) return false;
          }
        }
        // A pawn captures one file to either side; an empty diagonal square counts only when it is
        // the en passant square.
        for (int df : {-1, 1}) {
          if (!on_board(f + df, nr)) continue;
          const int to = sq(f + df, nr);
          const std::uint8_t target = b.squares[static_cast<std::size_t>(to)];
          if (target != 0) {
            if (piece_color(target) == them && !is_king(target) && !emit_pawn(to, false)) {
              return false;
            }
          } else if (b.en_passant && *b.en_passant == to) {
            if (!emit_pawn(to, true)) return false;
          }
        }
        break;
      }
      case ScidPieceType::kKnight:
        for (const auto& [df, dr] : kKnightSteps) {
          if (on_board(f + df, r + dr) && can_land(b, sq(f + df, r + dr), us) &&
              !emit_normal(sq(f + df, r + dr))) {
            return false;
          }
        }
        break;
      case ScidPieceType::kBishop:
      case ScidPieceType::kRook:
      case ScidPieceType::kQueen: {
        const ScidPieceType t = piece_type(piece);
        // Walks each direction up to the first occupied square, emitting that square too when
        // can_land allows a capture there, then ends the ray.
        const auto slide = [&](const auto& dirs) {
          for (const auto& [df, dr] : dirs) {
            for (int nf = f + df, nr = r + dr; on_board(nf, nr); nf += df, nr += dr) {
              const int to = sq(nf, nr);
              if (can_land(b, to, us) && !emit_normal(to)) return false;
              if (b.squares[static_cast<std::size_t>(to)] != 0) break;
            }
          }
          return true;
        };
        // A queen is neither a rook nor a bishop, so both calls run and it slides both ways.
        if (t != ScidPieceType::kRook && !slide(kDiagonals)) return false;
        if (t != ScidPieceType::kBishop && !slide(kLines)) return false;
        break;
      }
      case ScidPieceType::kKing: {
        for (const auto& [df, dr] : kKingSteps) {
          if (on_board(f + df, r + dr) && can_land(b, sq(f + df, r + dr), us) &&
              !emit_normal(sq(f + df, r + dr))) {
            return false;
          }
        }
        // There is no castling out of check. The rook is checked only later: apply refuses a
        // castling whose corner is empty, so is_legal drops such a move.
        if (b.is_attacked(static_cast<ScidSquare>(from), them)) break;
        // Both lambdas look at the king's own rank r.
        const auto empty = [&](int file) { return b.squares[sq(file, r)] == 0; };
        const auto safe = [&](int file) { return !b.is_attacked(sq(file, r), them); };
        const ScidSquare s = static_cast<ScidSquare>(from);
        // King side: files 5 and 6 must be empty and unattacked, and the king lands on file 6.
        if (b.castling[king_side_right(us)] && empty(5) && empty(6) && safe(5) && safe(6) &&
            !emit(ScidMove{ScidMove::Kind::kCastling, std::nullopt, s, sq(6, r)})) {
          return false;
        }
        // Queen side: files 1 to 3 must be empty, but only files 2 and 3 must be unattacked, since
        // the king passes file 3 and lands on file 2.
        if (b.castling[queen_side_right(us)] && empty(1) && empty(2) && empty(3) && safe(3) &&
            safe(2) && !emit(ScidMove{ScidMove::Kind::kCastling, std::nullopt, s, sq(2, r)})) {
          return false;
        }
        break;
      }
    }
  }
  return true;
}

// The square of the side's only king, or -1 when it has none or several.
int sole_king(const ScidBoard& b, ScidColor side) {
  // A side with two kings of its colour gets -1, just as a side with none does.
  const std::uint8_t king = make_piece(side, ScidPieceType::kKing);
  int found = -1;
  for (int s = 0; s < 64; ++s) {
    if (b.squares[static_cast<std::size_t>(s)] != king) continue;
    if (found >= 0) return -1;
    found = s;
  }
  return found;
}

// Whether the move leaves the mover's king(s) unattacked. `king` is the mover's only king's
// square (from sole_king), which spares a search of the board after every move tried.
bool is_legal(const ScidBoard& b, const ScidMove& m, ScidBoard* after, int king) {
  // apply plays the move without any legality check; if apply fails (such as on a move onto a
  // king), the move is illegal too.
  auto next = b.apply(m);
  if (!next) return false;
  const ScidColor us = b.side_to_move;
  // Without a single known king, every king of the mover is checked. With no king at all,
  // king_safe answers true and every move passes.
  if (king < 0) {
    if (!next->king_safe(us)) return false;
  } else {
    // When the king itself moved, castling included, the square to test is its destination: for a
    // king on 4 moving to 6, square 6 is tested.
    const int at = m.from == king ? m.to : king;
    if (next->is_attacked(static_cast<ScidSquare>(at), opposite(us))) return false;
  }
  // The resulting board is written out only for a legal move, so *after stays untouched otherwise.
  if (after != nullptr) *after = *next;
  return true;
}

// Byte length of a Unicode white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads past the end of s give 0, which matches no tested continuation byte, so a sequence cut
  // off at the end yields 0.
  const auto byte = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b0 = byte(0);
  // The one-byte forms give 1; the forms below give 2 or 3, the whole sequence, so split_fields
  // steps over it at once.
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// Splits on runs of white space of any length, so leading, trailing and repeated white space make
// no empty fields: "  a  b " gives "a" and "b".
std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // npos means the scan is between fields; otherwise this is where the current field began.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t ws = white_space_at(s, i);
    if (ws > 0) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  // A field that runs to the end of s has no white space after it to close it.
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

// An optional '+' and at least one decimal digit, at most `max`.
std::optional<unsigned> parse_counter(std::string_view text, unsigned max) {
  // Leading zeros are accepted ("007" gives 7); "+" alone or an empty text is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The limit is checked after every digit, so with max 255 the text "256" is refused at its
    // third digit, and value never passes 10 * max + 9.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

// The file becomes a letter counted from 'a' and the rank a digit counted from '1', so file 4,
// rank 1 gives "e2".
std::string square_name(ScidSquare square) {
  return {static_cast<char>('a' + file_of(square)), static_cast<char>('1' + rank_of(square))};
}

// Only the pieces and the four castling rights are set; the other fields keep ScidBoard's
// defaults.
ScidBoard ScidBoard::standard() {
  ScidBoard b;
  constexpr std::array<ScidPieceType, 8> kBackRank = {
      ScidPieceType::kRook, ScidPieceType::kKnight, ScidPieceType::kBishop, ScidPieceType::kQueen,
      ScidPieceType::kKing, ScidPieceType::kBishop, ScidPieceType::kKnight, ScidPieceType::kRook};
  for (int f = 0; f < 8; ++f) {
    b.squares[make_square(f, 0)] = make_piece(ScidColor::kWhite, kBackRank[f]);
    b.squares[make_square(f, 1)] = make_piece(ScidColor::kWhite, ScidPieceType::kPawn);
    b.squares[make_square(f, 6)] = make_piece(ScidColor::kBlack, ScidPieceType::kPawn);
    b.squares[make_square(f, 7)] = make_piece(ScidColor::kBlack, kBackRank[f]);
  }
  b.castling = {true, true, true, true};
  return b;
}

std::expected<ScidBoard, ScidBoardError> ScidBoard::from_fen(std::string_view fen) {
  // Every kind of bad FEN gives the same kInvalidFen.
  const auto fail = [] { return std::unexpected(ScidBoardError::kInvalidFen); };
  const auto fields = split_fields(fen);
  // A FEN needs exactly six fields, so one without its two counters is refused.
  if (fields.size() != 6) return fail();
  ScidBoard b;
  // Placement: eight ranks from rank 8 down.
  int rank = 7;
  int file = 0;
  // Counts the rank being filled, so it starts at 1 and each '/' adds one.
  int ranks_seen = 1;
  for (char c : fields[0]) {
    if (c == '/') {
      // A '/' closes a rank only once it holds exactly eight files, and an eighth '/' would open a
      // ninth rank.
      if (file != 8 || ranks_seen == 8) return fail();
      ++ranks_seen;
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '9') {
      // A digit adds that many empty squares; a run that carries file past 8 is refused, so '9'
      // never fits.
      file += c - '0';
      if (file > 8) return fail();
    } else {
      // Lower-case letters become upper case by subtracting 32 before the lookup. The letter's
      // index is its piece type, and its case gives the colour.
      const auto pos = kPieceLetters.find(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      // file >= 8 means the rank is already full.
      if (pos == std::string_view::npos || file >= 8) return fail();
      const ScidColor color = (c >= 'a' && c <= 'z') ? ScidColor::kBlack : ScidColor::kWhite;
      b.squares[make_square(file, rank)] = make_piece(color, static_cast<ScidPieceType>(pos));
      ++file;
    }
  }
  // This also checks the last rank, which no '/' followed: "8/8/8/8/8/8/8/7" fails with file at 7.
  if (ranks_seen != 8 || file != 8) return fail();
  if (fields[1] == "w") {
    b.side_to_move = ScidColor::kWhite;
  } else if (fields[1] == "b") {
    b.side_to_move = ScidColor::kBlack;
  } else {
    return fail();
  }
  // Castling letters may come in any order and may repeat, each only setting its right; any other
  // character refuses the FEN.
  if (fields[2] != "-") {
    for (char c : fields[2]) {
      switch (c) {
        case 'K':
          b.castling[kWhiteKingSide] = true;
          break;
        case 'Q':
          b.castling[kWhiteQueenSide] = true;
          break;
        case 'k':
          b.castling[kBlackKingSide] = true;
          break;
        case 'q':
          b.castling[kBlackQueenSide] = true;
          break;
        default:
          return fail();
      }
    }
  }
  if (fields[3] != "-") {
    if (fields[3].size() != 2) return fail();
    char f = fields[3][0];
    // The en passant file letter may be upper case; any square from a1 to h8 is kept as given.
    if (f >= 'A' && f <= 'H') f = static_cast<char>(f + 32);
    const char r = fields[3][1];
    if (f < 'a' || f > 'h' || r < '1' || r > '8') return fail();
    b.en_passant = make_square(f - 'a', r - '1');
  }
  // The limits are those of the fields the counters are stored in: the half-move clock has 8 bits
  // and the full-move number 16.
  const auto halfmove = parse_counter(fields[4], 255);
  const auto fullmove = parse_counter(fields[5], 65535);
  if (!halfmove || !fullmove) return fail();
  b.halfmove_clock = static_cast<std::uint8_t>(*halfmove);
  b.fullmove = static_cast<std::uint16_t>(*fullmove);
  return b;
}

// Built once, on the first call, from standard(); later calls return the same string.
const std::string& ScidBoard::standard_fen() {
  static const std::string fen = standard().to_fen();
  return fen;
}

std::string ScidBoard::to_fen() const {
  std::string out;
  out.reserve(90);
  for (int rank = 7; rank >= 0; --rank) {
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      const std::uint8_t p = squares[make_square(file, rank)];
      if (p == 0) {
        ++empty;
        continue;
      }
      // A run of empty squares is written as one digit just before the next piece, or at the end
      // of the rank.
      if (empty > 0) out.push_back(static_cast<char>('0' + empty));
      empty = 0;
      const char letter = kPieceLetters[static_cast<std::size_t>(piece_type(p))];
      // Black pieces get the lower-case letter, 32 above the upper-case one.
      out.push_back(piece_color(p) == ScidColor::kWhite ? letter : static_cast<char>(letter + 32));
    }
    if (empty > 0) out.push_back(static_cast<char>('0' + empty));
    if (rank > 0) out.push_back('/');
  }
  out += side_to_move == ScidColor::kWhite ? " w " : " b ";
  const std::size_t before = out.size();
  // Castling index i prints "KQkq"[i], so the four right constants must be 0 to 3 in that order
  // for from_fen to read back what is written. With no right, the field is "-".
  for (std::size_t i = 0; i < 4; ++i) {
    if (castling[i]) out.push_back("KQkq"[i]);
  }
  if (out.size() == before) out.push_back('-');
  out.push_back(' ');
  out += en_passant ? square_name(*en_passant) : "-";
  out += ' ' + std::to_string(halfmove_clock) + ' ' + std::to_string(fullmove);
  return out;
}

bool ScidBoard::is_attacked(ScidSquare square, ScidColor by) const {
  // A square outside the board is never attacked.
  if (square > 63) return false;
  const int f = file_of(square);
  // An attacking pawn stands one rank behind the square as seen from its own side. For White
  // attacking file 4, rank 3, the pawns on files 3 and 5 of rank 2 count.
  const int pawn_rank = rank_of(square) - forward(by);
  const std::uint8_t pawn = make_piece(by, ScidPieceType::kPawn);
  if (pawn_rank >= 0 && pawn_rank < 8) {
    if (f > 0 && squares[make_square(f - 1, pawn_rank)] == pawn) return true;
    if (f < 7 && squares[make_square(f + 1, pawn_rank)] == pawn) return true;
  }
  const std::uint8_t knight = make_piece(by, ScidPieceType::kKnight);
  // Knight and king steps are symmetric, so the squares a knight or king reaches from square are
  // the squares from which one attacks it.
  for (int i = 0; i < kTables.knight_count[square]; ++i) {
    if (squares[kTables.knight[square][i]] == knight) return true;
  }
  const std::uint8_t king = make_piece(by, ScidPieceType::kKing);
  for (int i = 0; i < kTables.king_count[square]; ++i) {
    if (squares[kTables.king[square][i]] == king) return true;
  }
  const std::uint8_t queen = make_piece(by, ScidPieceType::kQueen);
  const std::uint8_t bishop = make_piece(by, ScidPieceType::kBishop);
  const std::uint8_t rook = make_piece(by, ScidPieceType::kRook);
  // Along each ray only the first piece met matters: a queen attacks, as does a bishop on
  // directions 0 to 3 or a rook on 4 to 7. Any other piece blocks.
  for (int d = 0; d < 8; ++d) {
    const std::uint8_t slider = d < 4 ? bishop : rook;
    const auto& ray = kTables.ray[square][d];
    for (int i = 0; i < kTables.ray_length[square][d]; ++i) {
      const std::uint8_t p = squares[ray[i]];
      if (p == 0) continue;
      if (p == queen || p == slider) return true;
      break;
    }
  }
  return false;
}

// Checks every king of the side, so a side with no king is safe, and one with several is safe only
// if none of them is attacked.
bool ScidBoard::king_safe(ScidColor side) const {
  const std::uint8_t king = make_piece(side, ScidPieceType::kKing);
  for (int s = 0; s < 64; ++s) {
    if (squares[static_cast<std::size_t>(s)] == king &&
        is_attacked(static_cast<ScidSquare>(s), opposite(side))) {
      return false;
    }
  }
  return true;
}

// With a single king only its square is tested; otherwise the test falls back to scanning all
// kings.
bool ScidBoard::in_check() const {
  const int king = sole_king(*this, side_to_move);
  if (king < 0) return !king_safe(side_to_move);
  return is_attacked(static_cast<ScidSquare>(king), opposite(side_to_move));
}

int ScidBoard::count_pieces(std::uint8_t piece) const {
  int n = 0;
  for (std::uint8_t p : squares) n += p == piece ? 1 : 0;
  return n;
}

// Plays the move on a copy without checking legality or whose turn it is; the colour comes from
// the piece on from. It refuses only an off-board square, an empty from, a king on to, and the
// cases below.
std::expected<ScidBoard, ScidBoardError> ScidBoard::apply(const ScidMove& move) const {
  const auto fail = [] { return std::unexpected(ScidBoardError::kInvalidMove); };
  if (move.from > 63 || move.to > 63) return fail();
  const std::uint8_t piece = squares[move.from];
  if (piece == 0) return fail();
  const ScidColor us = piece_color(piece);
  ScidBoard b = *this;
  // Taken before the board changes; en passant sets it and castling clears it below, for the
  // half-move clock.
  bool capture = squares[move.to] != 0;
  if (is_king(squares[move.to])) return fail();
  b.squares[move.from] = 0;
  const int from_rank = rank_of(move.from);
  switch (move.kind) {
    case ScidMove::Kind::kNormal:
      b.squares[move.to] = piece;
      break;
    case ScidMove::Kind::kEnPassant: {
      // The captured pawn stands beside the mover, on the to-file and the from-rank.
      const ScidSquare taken = make_square(file_of(move.to), from_rank);
      if (is_king(b.squares[taken])) return fail();
      b.squares[taken] = 0;
      b.squares[move.to] = piece;
      capture = true;
      break;
    }
    case ScidMove::Kind::kPromotion:
      if (!move.promotion || *move.promotion == ScidPieceType::kPawn ||
          *move.promotion == ScidPieceType::kKing) {
        return fail();
      }
      b.squares[move.to] = make_piece(us, *move.promotion);
      break;
    case ScidMove::Kind::kCastling: {
      // The direction of the king's move picks the side. The piece on that side's corner moves to
      // the file next to the king's landing square, 5 or 3.
      const bool king_side = file_of(move.to) > file_of(move.from);
      const ScidSquare corner = make_square(king_side ? 7 : 0, from_rank);
      const ScidSquare rook_to = make_square(king_side ? 5 : 3, from_rank);
      const std::uint8_t rook = b.squares[corner];
      if (rook == 0 || is_king(b.squares[rook_to])) return fail();
      b.squares[corner] = 0;
      b.squares[move.to] = piece;
      b.squares[rook_to] = rook;
      capture = false;
      break;
    }
  }
  const ScidPieceType type = piece_type(piece);
  // Corners 7, 0, 63 and 56 are files 7 and 0 of ranks 0 and 7 (rank * 8 + file); a rook leaving
  // one loses that corner's right.
  const auto clear_corner = [&](ScidSquare s) {
    if (s == 7) b.castling[kWhiteKingSide] = false;
    if (s == 0) b.castling[kWhiteQueenSide] = false;
    if (s == 63) b.castling[kBlackKingSide] = false;
    if (s == 56) b.castling[kBlackQueenSide] = false;
  };
  if (type == ScidPieceType::kRook) clear_corner(move.from);
  if (type == ScidPieceType::kKing) {
    b.castling[king_side_right(us)] = false;
    b.castling[queen_side_right(us)] = false;
  }
  // Landing on a corner removes its right too, so capturing a rook there ends that castling.
  clear_corner(move.to);
  const bool pawn_move = type == ScidPieceType::kPawn;
  // A pawn moving 16 squares made a double step, and the en passant square is the midpoint: from
  // 12 to 28 gives 20.
  if (pawn_move && std::abs(static_cast<int>(move.to) - static_cast<int>(move.from)) == 16) {
    b.en_passant = static_cast<ScidSquare>((move.to + move.from) / 2);
  } else {
    b.en_passant.reset();
  }
  // The clock resets on a pawn move or capture and otherwise counts up, held at 255 rather than
  // wrapping.
  if (pawn_move || capture) {
    b.halfmove_clock = 0;
  } else if (b.halfmove_clock < 255) {
    ++b.halfmove_clock;
  }
  // The full-move number goes up after Black's move, held at 65535.
  if (side_to_move == ScidColor::kBlack && b.fullmove < 65535) ++b.fullmove;
  b.side_to_move = opposite(side_to_move);
  return b;
}

// Filters the pseudo-legal moves through is_legal in generation order; the king square is found
// once for all of them.
std::vector<ScidMove> ScidBoard::legal_moves() const {
  std::vector<ScidMove> moves;
  moves.reserve(48);
  const int king = sole_king(*this, side_to_move);
  for_each_pseudo_move(*this, [&](const ScidMove& m) {
    if (is_legal(*this, m, nullptr, king)) moves.push_back(m);
    return true;
  });
  return moves;
}

// Stops at the first legal move found rather than listing them all.
bool ScidBoard::has_legal_move() const {
  const int king = sole_king(*this, side_to_move);
  // Mostly asked after a check: a king step is the likeliest way out and the cheapest to try.
  if (king >= 0) {
    const auto from = static_cast<ScidSquare>(king);
    for (int i = 0; i < kTables.king_count[from]; ++i) {
      const ScidSquare to = kTables.king[from][i];
      if (can_land(*this, to, side_to_move) &&
          is_legal(*this, ScidMove{ScidMove::Kind::kNormal, std::nullopt, from, to}, nullptr,
                   king)) {
        return true;
      }
    }
  }
  // The walk's emit answers false on a legal move, and for_each_pseudo_move returns false when
  // stopped, so the negation means a legal move exists.
  return !for_each_pseudo_move(
      *this, [&](const ScidMove& m) { return !is_legal(*this, m, nullptr, king); });
}

// Checks one move's shape directly instead of generating every move. A promotion piece must be
// given exactly when a pawn reaches its last rank, and with after the resulting board is written.
std::optional<ScidMove> ScidBoard::find_legal_move(ScidSquare from, ScidSquare to,
                                                   std::optional<ScidPieceType> promotion,
                                                   ScidBoard* after) const {
  if (from > 63 || to > 63 || from == to) return std::nullopt;
  const std::uint8_t piece = squares[from];
  if (piece == 0 || piece_color(piece) != side_to_move) return std::nullopt;
  const ScidColor us = side_to_move;
  const int f = file_of(from), r = rank_of(from);
  const int tf = file_of(to), tr = rank_of(to);
  const int df = tf - f, dr = tr - r;
  std::optional<ScidMove> move;
  // Any non-promoting move with a promotion piece asked for is refused.
  const auto plain = [&]() -> std::optional<ScidMove> {
    if (promotion) return std::nullopt;
    return ScidMove{ScidMove::Kind::kNormal, std::nullopt, from, to};
  };
  // Tests the squares strictly between from and to, stepping by (sf, sr); to itself is left to
  // can_land.
  const auto clear_path = [&](int sf, int sr) {
    for (int nf = f + sf, nr = r + sr; nf != tf || nr != tr; nf += sf, nr += sr) {
      if (squares[make_square(nf, nr)] != 0) return false;
    }
    return true;
  };
  switch (piece_type(piece)) {
    case ScidPieceType::kPawn: {
      const int dir = forward(us);
      bool pseudo = false;
      bool en_passant = false;
      // One step goes onto an empty square; two steps from the start rank also need the square in
      // between empty.
      if (df == 0 && dr == dir && squares[to] == 0) {
        pseudo = true;
      } else if (df == 0 && dr == 2 * dir && r == pawn_start_rank(us) && squares[to] == 0 &&
                 squares[make_square(f, r + dir)] == 0) {
        pseudo = true;
      } else if ((df == 1 || df == -1) && dr == dir) {
        // A diagonal step captures an enemy piece other than a king, or, onto the empty en passant
        // square, is en passant, which never takes a promotion.
        const std::uint8_t target = squares[to];
        if (target != 0) {
          pseudo = piece_color(target) != us && !is_king(target);
        } else if (this->en_passant && *this->en_passant == to) {
          pseudo = en_passant = true;
        }
      }
      if (!pseudo) return std::nullopt;
      if (en_passant) {
        if (promotion) return std::nullopt;
        move = ScidMove{ScidMove::Kind::kEnPassant, std::nullopt, from, to};
      } else if (tr == last_rank(us)) {
        if (!promotion || *promotion == ScidPieceType::kPawn ||
            *promotion == ScidPieceType::kKing) {
          return std::nullopt;
        }
        move = ScidMove{ScidMove::Kind::kPromotion, promotion, from, to};
      } else {
        move = plain();
      }
      break;
    }
    case ScidPieceType::kKnight:
      if (((std::abs(df) == 1 && std::abs(dr) == 2) || (std::abs(df) == 2 && std::abs(dr) == 1)) &&
          can_land(*this, to, us)) {
        move = plain();
      }
      break;
    case ScidPieceType::kBishop:
    case ScidPieceType::kRook:
    case ScidPieceType::kQueen: {
      const ScidPieceType t = piece_type(piece);
      const bool diagonal = std::abs(df) == std::abs(dr);
      const bool straight = df == 0 || dr == 0;
      const bool shape =
          (t != ScidPieceType::kRook && diagonal) || (t != ScidPieceType::kBishop && straight);
      if (shape && can_land(*this, to, us) &&
          clear_path((df > 0) - (df < 0), (dr > 0) - (dr < 0))) {
        move = plain();
      }
      break;
    }
    case ScidPieceType::kKing: {
      if (std::abs(df) <= 1 && std::abs(dr) <= 1) {
        if (can_land(*this, to, us)) move = plain();
        break;
      }
      // Any other king move can only be a castling: same rank, landing on file 6 or 2, no
      // promotion.
      if (promotion || dr != 0 || (tf != 6 && tf != 2)) break;
      const ScidColor them = opposite(us);
      if (is_attacked(from, them)) break;
      const auto empty = [&](int file) { return squares[make_square(file, r)] == 0; };
      const auto safe = [&](int file) { return !is_attacked(make_square(file, r), them); };
      // These are the same conditions as in for_each_pseudo_move, so both agree on which castlings
      // exist.
      const bool ok =
          tf == 6 ? castling[king_side_right(us)] && empty(5) && empty(6) && safe(5) && safe(6)
                  : castling[queen_side_right(us)] && empty(1) && empty(2) && empty(3) && safe(3) &&
                        safe(2);
      if (ok) move = ScidMove{ScidMove::Kind::kCastling, std::nullopt, from, to};
      break;
    }
  }
  // The final legality test also fills *after for the caller.
  if (!move || !is_legal(*this, *move, after, sole_king(*this, us))) return std::nullopt;
  return move;
}

// The move must equal the one find_legal_move builds, kind and promotion included. A king moving
// from 4 to 6 given as kNormal is refused, since that move is kCastling.
std::expected<ScidBoard, ScidBoardError> ScidBoard::play(const ScidMove& move) const {
  const auto fail = [] { return std::unexpected(ScidBoardError::kInvalidMove); };
  if (move.from > 63 || move.to > 63) return fail();
  const std::uint8_t piece = squares[move.from];
  if (piece == 0 || piece_color(piece) != side_to_move) return fail();
  ScidBoard after;
  const auto found = find_legal_move(move.from, move.to, move.promotion, &after);
  if (!found || !(*found == move)) return fail();
  return after;
}

// Does no legality check; an empty string means apply refused the move.
std::string ScidBoard::san(const ScidMove& move) const {
  auto after = apply(move);
  if (!after) return {};
  return san(move, *after);
}

// after must be the board after the move; it decides only the check suffix.
std::string ScidBoard::san(const ScidMove& move, const ScidBoard& after) const {
  std::string out;
  const std::uint8_t piece = squares[move.from];
  if (move.kind == ScidMove::Kind::kCastling) {
    out = file_of(move.to) > file_of(move.from) ? "O-O" : "O-O-O";
  } else {
    const ScidPieceType type = piece_type(piece);
    if (type != ScidPieceType::kPawn) {
      out.push_back(kPieceLetters[static_cast<std::size_t>(type)]);
      // Other pieces of the same type and colour that could also legally reach to make the move
      // ambiguous.
      bool ambiguous = false, same_file = false, same_rank = false;
      for (int s = 0; s < 64; ++s) {
        if (s == move.from || squares[static_cast<std::size_t>(s)] != piece) continue;
        if (!find_legal_move(static_cast<ScidSquare>(s), move.to, std::nullopt, nullptr)) continue;
        ambiguous = true;
        same_file = same_file || file_of(s) == file_of(move.from);
        same_rank = same_rank || rank_of(s) == rank_of(move.from);
      }
      // The from file is added when it tells the pieces apart, else the rank, else the whole
      // square: rooks on a1 and a3 both reaching a2 give "R1a2".
      if (ambiguous) {
        const std::string from = square_name(move.from);
        if (!same_file) {
          out.push_back(from[0]);
        } else if (!same_rank) {
          out.push_back(from[1]);
        } else {
          out += from;
        }
      }
    }
    // An en passant capture lands on an empty square, so it is recognised by its kind. A pawn
    // capture starts with the pawn's file, as in "exd5".
    const bool capture = squares[move.to] != 0 || move.kind == ScidMove::Kind::kEnPassant;
    if (capture) {
      if (type == ScidPieceType::kPawn) out.push_back(static_cast<char>('a' + file_of(move.from)));
      out.push_back('x');
    }
    out += square_name(move.to);
    if (move.kind == ScidMove::Kind::kPromotion && move.promotion) {
      out.push_back('=');
      out.push_back(kPieceLetters[static_cast<std::size_t>(*move.promotion)]);
    }
  }
  // A check is marked '+' if the side in check can still move, and '#' if it has no legal move.
  if (after.in_check()) out.push_back(after.has_legal_move() ? '+' : '#');
  return out;
}

}  // namespace scid
