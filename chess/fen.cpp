// FEN text to set-up and position to FEN text.
#include "chess/fen.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace chess {

namespace {

// Each error pairs a code with a fixed message, so every failure the reader returns carries a
// non-empty text.
constexpr Error kFieldCount{ErrorCode::fen_syntax, "FEN must have six fields"};
constexpr Error kPlacement{ErrorCode::fen_syntax, "Invalid FEN piece placement"};
constexpr Error kSide{ErrorCode::fen_syntax, "Invalid FEN side to move"};
constexpr Error kCastling{ErrorCode::fen_syntax, "Invalid FEN castling field"};
constexpr Error kCastlingRook{ErrorCode::castling_rights,
                              "Castling rights do not match a king and rook"};
constexpr Error kEnPassantField{ErrorCode::fen_syntax, "Invalid FEN en-passant field"};
constexpr Error kClock{ErrorCode::fen_syntax, "Invalid FEN move counters"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<PieceType> piece_from_letter(char c) {
  // OR-ing 0x20 folds an upper-case ASCII letter to lower case, so one label serves both colours;
  // no non-letter lands on these six letters.
  switch (c | 0x20) {
    case 'p':
      return PieceType::pawn;
    case 'n':
      return PieceType::knight;
    case 'b':
      return PieceType::bishop;
    case 'r':
      return PieceType::rook;
    case 'q':
      return PieceType::queen;
    case 'k':
      return PieceType::king;
    default:
      return std::nullopt;
  }
}

char piece_letter(Piece p) {
  // The letter is chosen by index(p.type), so this string follows PieceType's index order.
  constexpr char kLetters[] = " PNBRQK";
  char c = kLetters[index(p.type)];
  return p.color == Color::white ? c : static_cast<char>(c | 0x20);
}

std::expected<void, Error> parse_placement(std::string_view field, Setup& setup) {
  // Placement runs from rank 8 (index 7) down to rank 1. A slash is accepted only after exactly
  // eight files and never after rank 1.
  int rank = 7;
  int file = 0;
  for (char c : field) {
    if (c == '/') {
      if (file != 8 || rank == 0) return std::unexpected(kPlacement);
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
      if (file > 8) return std::unexpected(kPlacement);
    } else if (auto type = piece_from_letter(c); type && file < 8) {
      Color color = (c >= 'a') ? Color::black : Color::white;
      setup.board[make_square(file, rank)] = Piece{color, *type};
      ++file;
    } else {
      return std::unexpected(kPlacement);
    }
  }
  // The text must end with rank 1 full. For example, "8/8" stops on rank index 6 and fails.
  if (rank != 0 || file != 8) return std::unexpected(kPlacement);
  return {};
}

// Resolves one castling letter to a rook square: K/Q the outermost rook of that colour on that
// side of its king, a file letter the rook on that file of the colour's back rank.
std::expected<void, Error> parse_castling(std::string_view field, Setup& setup) {
  if (field == "-") return {};
  for (char c : field) {
    Color color = (c >= 'a') ? Color::black : Color::white;
    char lower = static_cast<char>(c | 0x20);
    int rank = color == Color::white ? 0 : 7;
    std::optional<int> king_file;
    // There is no break, so if two kings share the back rank, the one on the higher file is taken.
    for (int f = 0; f < 8; ++f) {
      if (setup.board[make_square(f, rank)] == Piece{color, PieceType::king}) king_file = f;
    }
    Square rook = kNoSquare;
    if (lower == 'k' || lower == 'q') {
      if (!king_file) return std::unexpected(kCastlingRook);
      bool king_side = lower == 'k';
      // K scans from the h-file towards the king and Q from the a-file, so the first rook met is
      // the outermost. With the king on e1 and rooks on f1 and h1, K gives h1.
      for (int f = king_side ? 7 : 0; king_side ? f > *king_file : f < *king_file;
           f += king_side ? -1 : 1) {
        if (setup.board[make_square(f, rank)] == Piece{color, PieceType::rook}) {
          rook = make_square(f, rank);
          break;
        }
      }
      if (rook == kNoSquare) return std::unexpected(kCastlingRook);
    } else if (lower >= 'a' && lower <= 'h') {  // a file letter, upper case for White
      // A file letter names the square directly on the colour's back rank.
      rook = make_square(lower - 'a', rank);
      if (!king_file) return std::unexpected(kCastlingRook);
    } else {
      return std::unexpected(kCastling);
    }
    // Slot 0 holds a rook on a higher file than the king and slot 1 anything else.
    int side = square_file(rook) > *king_file ? 0 : 1;
    Square& slot = setup.castling_rooks[index(color)][side];
    // A second letter for the same colour and side fails, for example "KK" or "KH".
    if (slot != kNoSquare) return std::unexpected(kCastling);  // the same right twice
    slot = rook;
  }
  return {};
}

std::expected<std::uint32_t, Error> parse_counter(std::string_view field) {
  std::uint32_t value = 0;
  // A leading digit is required, so empty text and signs fail before from_chars. from_chars then
  // rejects values past 32 bits, and the end check rejects trailing text such as "12x".
  if (field.empty() || field[0] < '0' || field[0] > '9') return std::unexpected(kClock);
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::unexpected(kClock);
  return value;
}

void append_castling(std::string& out, const Position& pos) {
  // If no letter follows this position, the colour sets had no rights and "-" is written.
  std::size_t before = out.size();
  for (Color c : {Color::white, Color::black}) {
    // Only rooks of this colour on its own back rank can be outer rooks.
    Bitboard rooks = pos.pieces(c, PieceType::rook) & rank_bb(c == Color::white ? 0 : 7);
    for (CastlingSide side : {CastlingSide::king_side, CastlingSide::queen_side}) {
      auto rook = pos.castling_rook(c, side);
      if (!rook) continue;
      // Letters K and Q stand for the outermost rook; any other rook is named by its file.
      Bitboard beyond = side == CastlingSide::king_side ? rooks & ~((bit(*rook) << 1) - 1)
                                                        : rooks & (bit(*rook) - 1);
      char letter;
      if (beyond == 0) {
        letter = side == CastlingSide::king_side ? 'K' : 'Q';
      } else {
        letter = static_cast<char>('A' + square_file(*rook));
      }
      out.push_back(c == Color::white ? letter : static_cast<char>(letter | 0x20));
    }
  }
  if (out.size() == before) out.push_back('-');
}

}  // namespace

std::expected<Setup, Error> parse_fen(std::string_view text) {
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  std::size_t i = 0;
  // Runs of white space separate fields, so leading, trailing and repeated spaces are accepted.
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // A seventh field fails here, before it could be stored past the array; fewer than six fail
    // after the loop.
    if (count == fields.size()) return std::unexpected(kFieldCount);
    fields[count++] = text.substr(start, i - start);
  }
  if (count != fields.size()) return std::unexpected(kFieldCount);

  Setup setup;
  if (auto r = parse_placement(fields[0], setup); !r) return std::unexpected(r.error());
  if (fields[1] == "w") {
    setup.side_to_move = Color::white;
  } else if (fields[1] == "b") {
    setup.side_to_move = Color::black;
  } else {
    return std::unexpected(kSide);
  }
  if (auto r = parse_castling(fields[2], setup); !r) return std::unexpected(r.error());
  // The square is only parsed here; whether it makes sense is left to Position::from_setup.
  if (fields[3] != "-") {
    auto ep = parse_square(fields[3]);
    if (!ep) return std::unexpected(kEnPassantField);
    setup.en_passant = *ep;
  }
  // Both counters must parse before either is stored, so a failure leaves no half-filled clocks.
  auto halfmove = parse_counter(fields[4]);
  if (!halfmove) return std::unexpected(halfmove.error());
  auto fullmove = parse_counter(fields[5]);
  if (!fullmove) return std::unexpected(fullmove.error());
  setup.halfmove_clock = *halfmove;
  // Puzzle collections commonly write move number 0 for "no move played yet"; the widely used
  // readers take it as move 1, and refusing it would refuse whole collections.
  setup.fullmove_number = std::max<std::uint32_t>(*fullmove, 1);
  return setup;
}

std::expected<Position, Error> read_fen(std::string_view text, CastlingMode mode) {
  auto setup = parse_fen(text);
  if (!setup) return std::unexpected(setup.error());
  return Position::from_setup(*setup, mode);
}

std::string position_key(const Position& pos) {
  std::string out;
  // The placement is at most 71 characters (64 squares and 7 slashes) and castling at most four
  // letters, so one reservation normally serves the whole key.
  out.reserve(90);
  append_position_key(pos, out);
  return out;
}

void append_position_key(const Position& pos, std::string& out) {
  for (int rank = 7; rank >= 0; --rank) {
    // Empty squares are counted and written as one digit before the next piece or at the end of
    // the rank.
    int empty = 0;
    for (int file = 0; file < 8; ++file) {
      auto p = pos.piece_at(make_square(file, rank));
      if (!p) {
        ++empty;
        continue;
      }
      if (empty) out.push_back(static_cast<char>('0' + empty));
      empty = 0;
      out.push_back(piece_letter(*p));
    }
    if (empty) out.push_back(static_cast<char>('0' + empty));
    if (rank) out.push_back('/');
  }
  out.push_back(' ');
  out.push_back(pos.side_to_move() == Color::white ? 'w' : 'b');
  out.push_back(' ');
  append_castling(out, pos);
  out.push_back(' ');
  // Only a legally capturable en-passant square is written. Positions that differ only in an
  // unusable en-passant square therefore get the same key.
  out += square_name(pos.legal_en_passant_square().value_or(kNoSquare));
}

std::string write_fen(const Position& pos) {
  // The FEN is the key followed by the two counters, so write_fen and position_key always agree on
  // the first four fields.
  std::string out = position_key(pos);
  out.push_back(' ');
  out += std::to_string(pos.halfmove_clock());
  out.push_back(' ');
  out += std::to_string(pos.fullmove_number());
  return out;
}

}  // namespace chess
