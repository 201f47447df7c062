// Replays a Scid game record and builds its move tree. The start position is read and checked
// with ScidBoard; the moves are replayed on the chess library's bitboard position, whose attack
// tables check each move and find the rivals that its SAN must tell apart. On every position
// that a sound start leads to, the answers are those of ScidBoard's legal moves and SAN; they
// cost a few bitboard operations instead of a walk of the board per square tried.
#include "scid/game.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "chess/position.hpp"
#include "scid/board.hpp"
#include "scid/game_tree.hpp"

namespace scid {
namespace {

using detail::GameTree;
using detail::kNoNode;
using detail::TreeNode;

constexpr std::size_t kMaxPieces = 16;
constexpr std::uint8_t kMarkNag = 11;
constexpr std::uint8_t kMarkComment = 12;
constexpr std::uint8_t kMarkVariationStart = 13;
constexpr std::uint8_t kMarkVariationEnd = 14;
constexpr std::uint8_t kMarkEndOfGame = 15;
constexpr std::uint8_t kLongTagName = 240;
constexpr std::uint8_t kPackedTag = 0xFF;
// Enough nodes for most games; a record holds at most one node per remaining byte.
constexpr std::size_t kInitialNodes = 256;

constexpr std::array<int, 9> kKnightOffsets = {0, -17, -15, -10, -6, 6, 10, 15, 17};
constexpr std::array<int, 9> kKingOffsets = {0, -9, -8, -7, -1, 1, 7, 8, 9};

using Unexpected = std::unexpected<ScidGameError>;
Unexpected corrupt(std::string_view what) { return Unexpected(ScidGameError::corrupt(what)); }

struct PieceLists {
  std::array<std::array<ScidSquare, kMaxPieces>, 2> squares{};
  std::array<std::uint8_t, 2> count{};

  // The slot of `side` holding `square`, among the slots in use.
  [[nodiscard]] std::optional<std::size_t> find(ScidColor side, ScidSquare square) const {
    const auto c = static_cast<std::size_t>(side);
    for (std::size_t i = 0; i < count[c]; ++i) {
      if (squares[c][i] == square) return i;
    }
    return std::nullopt;
  }
};

PieceLists standard_lists() {
  // King first, then the remaining back-rank pieces from file a, then the pawns from file a.
  constexpr std::array<int, 16> kFiles = {4, 0, 1, 2, 3, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
  PieceLists lists;
  for (std::size_t i = 0; i < kMaxPieces; ++i) {
    const int back = i < 8 ? 0 : 1;
    lists.squares[0][i] = make_square(kFiles[i], back);
    lists.squares[1][i] = make_square(kFiles[i], 7 - back);
  }
  lists.count = {16, 16};
  return lists;
}

std::expected<PieceLists, ScidGameError> lists_from_board(const ScidBoard& board) {
  PieceLists lists;
  for (int rank = 7; rank >= 0; --rank) {
    for (int file = 0; file < 8; ++file) {
      const ScidSquare sq = make_square(file, rank);
      const std::uint8_t piece = board.squares[sq];
      if (piece == 0) continue;
      const auto c = static_cast<std::size_t>(piece_color(piece));
      auto& n = lists.count[c];
      if (n == kMaxPieces) return corrupt(kTooManyPieces);
      if (piece_type(piece) == ScidPieceType::kKing && n > 0) {
        lists.squares[c][n] = lists.squares[c][0];
        lists.squares[c][0] = sq;
      } else {
        lists.squares[c][n] = sq;
      }
      ++n;
    }
  }
  return lists;
}

// A stored start position that the decoder can replay safely: one king each, the side not to
// move not in check, no pawn on the first or last rank, and an en passant square only where a
// double step has just been played. Castling rights whose king and rook have left their squares
// are dropped, so castling never moves a piece that is not a rook from its corner.
bool sound_start(ScidBoard& board) {
  constexpr std::uint8_t kWhiteKing = make_piece(ScidColor::kWhite, ScidPieceType::kKing);
  constexpr std::uint8_t kBlackKing = make_piece(ScidColor::kBlack, ScidPieceType::kKing);
  if (board.count_pieces(kWhiteKing) != 1 || board.count_pieces(kBlackKing) != 1) return false;
  if (!board.king_safe(opposite(board.side_to_move))) return false;
  for (int file = 0; file < 8; ++file) {
    for (int rank : {0, 7}) {
      const std::uint8_t p = board.squares[make_square(file, rank)];
      if (p != 0 && piece_type(p) == ScidPieceType::kPawn) return false;
    }
  }
  if (board.en_passant) {
    const ScidSquare ep = *board.en_passant;
    const bool white = board.side_to_move == ScidColor::kWhite;
    const int dir = white ? -1 : 1;  // from the en passant square towards the pawn that moved
    const ScidColor mover = opposite(board.side_to_move);
    if (rank_of(ep) != (white ? 5 : 2) || board.squares[ep] != 0 ||
        board.squares[make_square(file_of(ep), rank_of(ep) - dir)] != 0 ||
        board.squares[make_square(file_of(ep), rank_of(ep) + dir)] !=
            make_piece(mover, ScidPieceType::kPawn)) {
      return false;
    }
  }
  const auto keep = [&](std::size_t right, ScidColor c, int king_file, int rook_file) {
    const int rank = c == ScidColor::kWhite ? 0 : 7;
    if (board.squares[make_square(king_file, rank)] != make_piece(c, ScidPieceType::kKing) ||
        board.squares[make_square(rook_file, rank)] != make_piece(c, ScidPieceType::kRook)) {
      board.castling[right] = false;
    }
  };
  keep(ScidBoard::kWhiteKingSide, ScidColor::kWhite, 4, 7);
  keep(ScidBoard::kWhiteQueenSide, ScidColor::kWhite, 4, 0);
  keep(ScidBoard::kBlackKingSide, ScidColor::kBlack, 4, 7);
  keep(ScidBoard::kBlackQueenSide, ScidColor::kBlack, 4, 0);
  return true;
}

const chess::Position& standard_position() {
  static const chess::Position position = chess::Position::initial();
  return position;
}

constexpr chess::PieceType chess_type(ScidPieceType type) {
  return static_cast<chess::PieceType>(static_cast<int>(type) + 1);
}

// The replay position of a sound start (see sound_start). Every refusal of the chess library's
// set-up check is one that sound_start has already made or repaired, so this fails only if the
// two ever disagree.
std::optional<chess::Position> replay_position(const ScidBoard& board) {
  chess::Setup setup;
  for (std::size_t s = 0; s < board.squares.size(); ++s) {
    const std::uint8_t p = board.squares[s];
    if (p == 0) continue;
    setup.board[s] = chess::Piece{
        piece_color(p) == ScidColor::kWhite ? chess::Color::white : chess::Color::black,
        chess_type(piece_type(p))};
  }
  setup.side_to_move =
      board.side_to_move == ScidColor::kWhite ? chess::Color::white : chess::Color::black;
  constexpr auto kKing = static_cast<std::size_t>(chess::CastlingSide::king_side);
  constexpr auto kQueen = static_cast<std::size_t>(chess::CastlingSide::queen_side);
  const auto right = [&](std::size_t which, std::size_t colour, std::size_t side, int corner) {
    if (board.castling[which]) setup.castling_rooks[colour][side] = static_cast<ScidSquare>(corner);
  };
  right(ScidBoard::kWhiteKingSide, 0, kKing, 7);
  right(ScidBoard::kWhiteQueenSide, 0, kQueen, 0);
  right(ScidBoard::kBlackKingSide, 1, kKing, 63);
  right(ScidBoard::kBlackQueenSide, 1, kQueen, 56);
  if (board.en_passant) setup.en_passant = *board.en_passant;
  setup.halfmove_clock = board.halfmove_clock;
  setup.fullmove_number = board.fullmove;
  auto position = chess::Position::from_setup(setup, chess::CastlingMode::standard);
  if (!position) return std::nullopt;
  return *position;
}

// The state of one line being decoded: the main line, or the innermost open variation.
struct Line {
  Line(const chess::Position& start, const PieceLists& start_lists)
      : board(start), lists(start_lists), snapshot_board(start), snapshot_lists(start_lists) {}

  chess::Position board;
  PieceLists lists;
  std::uint32_t current = kNoNode;  // the node of the line's last move
  std::uint64_t ply = 0;            // half-moves from the start to `board`
  // The board and lists before the line's last move, for a variation that replaces it.
  bool has_snapshot = false;
  chess::Position snapshot_board;
  PieceLists snapshot_lists;

  void take_snapshot() {
    has_snapshot = true;
    snapshot_board = board;
    snapshot_lists = lists;
  }
};

// One move's SAN, built in place and appended to the game's text in one go. The longest are
// seven bytes: "Qa1xb2+", "exd8=Q#".
struct SanText {
  std::array<char, 8> bytes{};
  std::size_t size = 0;

  void push(char c) { bytes[size++] = c; }
  void push(std::string_view text) {
    for (const char c : text) push(c);
  }
  void square(ScidSquare s) {
    push(static_cast<char>('a' + file_of(s)));
    push(static_cast<char>('1' + rank_of(s)));
  }
};

using chess::Bitboard;

// Whether moving the piece on `from` to `to`, taking the pieces in `taken`, leaves the mover's
// king unattacked. The board after the move is judged from its occupancy alone: the taken
// pieces are masked out of the attackers, and a king that moves is tested on its new square.
bool leaves_king_safe(const chess::Position& board, chess::Square from, chess::Square to,
                      Bitboard taken, bool king_moves) {
  const chess::Color us = board.side_to_move();
  const Bitboard after = (board.occupied() ^ chess::bit(from) ^ taken) | chess::bit(to);
  const chess::Square king = king_moves ? to : board.king_square(us);
  return (board.attackers(king, ~us, after) & ~taken) == 0;
}

// The squares from which a piece of this type reaches `to` on an empty path: knight, bishop,
// rook and queen only.
Bitboard reach(chess::PieceType type, chess::Square to, Bitboard occupied) {
  switch (type) {
    case chess::PieceType::knight:
      return chess::knight_attacks(to);
    case chess::PieceType::bishop:
      return chess::bishop_attacks(to, occupied);
    case chess::PieceType::rook:
      return chess::rook_attacks(to, occupied);
    case chess::PieceType::queen:
      return chess::queen_attacks(to, occupied);
    default:
      return 0;
  }
}

// The legal move of `board` that takes its piece on `from` to `to` with this promotion (none
// for every move that does not promote), or a null move when there is none. Castling is not
// looked for here.
chess::Move find_legal_move(const chess::Position& board, chess::Square from, chess::Square to,
                            chess::PieceType type, chess::PieceType promotion) {
  const chess::Color us = board.side_to_move();
  const chess::Color them = ~us;
  const Bitboard occupied = board.occupied();
  const Bitboard target = chess::bit(to);
  // No move lands on its own piece or takes a king.
  if ((board.pieces(us) | board.pieces(chess::PieceType::king)) & target) return {};
  Bitboard taken = board.pieces(them) & target;
  chess::Move move = chess::Move::normal(from, to);
  if (type == chess::PieceType::pawn) {
    const int forward = us == chess::Color::white ? 8 : -8;
    const int start_rank = us == chess::Color::white ? 1 : 6;
    const int last_rank = us == chess::Color::white ? 7 : 0;
    const auto ep = board.en_passant_square();
    bool en_passant = false;
    bool ok = false;
    if (chess::pawn_attacks(us, from) & target) {
      en_passant = taken == 0 && ep == to;
      ok = taken != 0 || en_passant;
    } else if (to == from + forward) {
      ok = (occupied & target) == 0;
    } else if (to == from + 2 * forward) {
      ok = rank_of(from) == start_rank &&
           (occupied & (target | chess::bit(static_cast<chess::Square>(from + forward)))) == 0;
    }
    if (!ok) return {};
    if (en_passant) {
      if (promotion != chess::PieceType::none) return {};
      taken = chess::bit(static_cast<chess::Square>(to - forward));
      move = chess::Move::en_passant(from, to);
    } else if (rank_of(to) == last_rank) {
      if (promotion == chess::PieceType::none) return {};
      move = chess::Move::promotion(from, to, promotion);
    } else if (promotion != chess::PieceType::none) {
      return {};
    }
  } else {
    if (promotion != chess::PieceType::none) return {};
    const Bitboard reached =
        type == chess::PieceType::king ? chess::king_attacks(to) : reach(type, to, occupied);
    if ((reached & chess::bit(from)) == 0) return {};
  }
  if (!leaves_king_safe(board, from, to, taken, type == chess::PieceType::king)) return {};
  return move;
}

// The castling move of the side to move towards `side`, if it is legal: the right still held,
// the squares between king and rook empty, and the king neither in check nor crossing or
// reaching an attacked square.
chess::Move find_castling(const chess::Position& board, chess::CastlingSide side) {
  const chess::Color us = board.side_to_move();
  const auto rook = board.castling_rook(us, side);
  if (!rook) return {};
  const chess::Square king = board.king_square(us);
  const Bitboard occupied = board.occupied();
  if (chess::between(king, *rook) & occupied) return {};
  const int step = side == chess::CastlingSide::king_side ? 1 : -1;
  for (int i = 0; i <= 2; ++i) {
    const auto square = static_cast<chess::Square>(king + i * step);
    if (board.attackers(square, ~us, occupied)) return {};
  }
  return chess::Move::castling(king, *rook);
}

// The SAN of a legal move of `board` without its check suffix.
SanText san_body(const chess::Position& board, chess::Move move, chess::PieceType type,
                 bool castling, bool capture) {
  constexpr std::string_view kLetters = " PNBRQK";
  SanText out;
  if (castling) {
    out.push(chess::Position::castling_side(move) == chess::CastlingSide::king_side ? "O-O"
                                                                                    : "O-O-O");
    return out;
  }
  const chess::Square from = move.from();
  const chess::Square to = move.to();
  if (type == chess::PieceType::pawn) {
    if (capture) {
      out.push(static_cast<char>('a' + file_of(from)));
      out.push('x');
    }
    out.square(to);
    if (move.kind() == chess::MoveKind::promotion) {
      out.push('=');
      out.push(kLetters[static_cast<std::size_t>(chess::index(move.promotion_piece()))]);
    }
    return out;
  }
  out.push(kLetters[static_cast<std::size_t>(chess::index(type))]);
  // Other pieces of the same type that also move legally to the target square; there is only
  // one king.
  const chess::Color us = board.side_to_move();
  Bitboard rivals = board.pieces(us, type) & reach(type, to, board.occupied()) & ~chess::bit(from);
  bool ambiguous = false, same_file = false, same_rank = false;
  while (rivals) {
    const chess::Square other = chess::pop_lowest(rivals);
    const Bitboard taken = board.pieces(~us) & chess::bit(to);
    if (!leaves_king_safe(board, other, to, taken, false)) continue;
    ambiguous = true;
    same_file = same_file || file_of(other) == file_of(from);
    same_rank = same_rank || rank_of(other) == rank_of(from);
  }
  if (ambiguous) {
    if (!same_file) {
      out.push(static_cast<char>('a' + file_of(from)));
    } else if (!same_rank) {
      out.push(static_cast<char>('1' + rank_of(from)));
    } else {
      out.square(from);
    }
  }
  if (capture) out.push('x');
  out.square(to);
  return out;
}

class Decoder {
 public:
  Decoder(Bytes record, GameTree& tree) : reader_(record), tree_(tree) {}

  std::expected<void, ScidGameError> run() {
    if (auto ok = skip_extra_tags(); !ok) return Unexpected(ok.error());
    const auto flags = reader_.read_u8();
    if (!flags) return corrupt(kFlagsMissing);
    std::optional<Line> main;
    if ((*flags & 0x01) != 0) {
      const auto fen = reader_.read_zbytes();
      if (!fen) return corrupt(kStartFenMissing);
      tree_.own_start = true;
      append_utf8_lossy(tree_.start_fen, *fen);
      auto board = ScidBoard::from_fen(tree_.start_fen);
      if (!board) return corrupt(kStartFenInvalid);
      const std::uint64_t fullmove = board->fullmove == 0 ? 1 : board->fullmove;
      tree_.first_ply = (fullmove - 1) * 2 + (board->side_to_move == ScidColor::kBlack ? 1 : 0);
      if (!sound_start(*board)) return corrupt(kStartFenInvalid);
      auto lists = lists_from_board(*board);
      if (!lists) return Unexpected(lists.error());
      const auto position = replay_position(*board);
      if (!position) return corrupt(kStartFenInvalid);
      main.emplace(*position, *lists);
    } else {
      main.emplace(standard_position(), standard_lists());
    }
    tree_.nodes.reserve(std::min<std::size_t>(reader_.remaining(), kInitialNodes));
    if (auto ok = read_moves(*main); !ok) return Unexpected(ok.error());
    return read_comments();
  }

 private:
  std::expected<void, ScidGameError> skip_extra_tags() {
    while (true) {
      const auto first = reader_.read_u8();
      if (!first) return corrupt(kExtraTagsCorrupt);
      if (*first == 0) return {};
      bool ok;
      if (*first == kPackedTag) {
        ok = reader_.skip(3);
      } else {
        ok = *first <= kLongTagName ? reader_.skip(*first) : true;
        const auto value_length = ok ? reader_.read_u8() : std::nullopt;
        ok = value_length && reader_.skip(*value_length);
      }
      if (!ok) return corrupt(kExtraTagsCorrupt);
    }
  }

  std::expected<void, ScidGameError> read_moves(Line& main) {
    bool in_variation = false;
    Line variation = main;
    std::vector<Line> saved;
    while (true) {
      const auto byte = reader_.read_u8();
      if (!byte) return corrupt(in_variation ? kStreamEndedInVariation : kStreamEnded);
      Line& line = in_variation ? variation : main;
      switch (*byte) {
        case kMarkNag: {
          const auto nag = reader_.read_u8();
          if (!nag) return corrupt(in_variation ? kNagMissingInVariation : kNagMissing);
          if (line.current != kNoNode && *nag >= 1 && *nag <= 6) {
            tree_.nodes[line.current].nag = *nag;
          }
          break;
        }
        case kMarkComment:
          comment_slots_.push_back(line.current);
          break;
        case kMarkVariationStart: {
          if (!in_variation) {
            if (!main.has_snapshot) return corrupt(kVariationBeforeMainMove);
          } else {
            if (!variation.has_snapshot || variation.current == kNoNode) {
              return corrupt(kVariationBeforeOwnMove);
            }
            if (saved.size() == kMaxSavedVariations) return corrupt(kVariationsTooDeep);
            saved.push_back(variation);
          }
          const Line& from = in_variation ? saved.back() : main;
          Line next(from.snapshot_board, from.snapshot_lists);
          next.current = tree_.nodes[from.current].parent;
          next.ply = from.ply - 1;
          variation = std::move(next);
          in_variation = true;
          break;
        }
        case kMarkVariationEnd:
          if (!in_variation) return corrupt(kVariationEndOutside);
          if (saved.empty()) {
            in_variation = false;
          } else {
            variation = std::move(saved.back());
            saved.pop_back();
          }
          break;
        case kMarkEndOfGame:
          if (in_variation) return corrupt(kGameEndInVariation);
          return {};
        default:
          line.take_snapshot();
          if (auto ok = decode_move(line, *byte); !ok) return ok;
          break;
      }
    }
  }

  std::expected<void, ScidGameError> decode_move(Line& line, std::uint8_t byte) {
    const chess::Position& board = line.board;
    const chess::Color us = board.side_to_move();
    const auto side = static_cast<std::size_t>(chess::index(us));
    const std::size_t slot = byte >> 4;
    const int code = byte & 0x0F;
    if (slot >= line.lists.count[side]) return corrupt(kNoPieceOnSlot);
    const ScidSquare from = line.lists.squares[side][slot];
    const auto piece = board.piece_at(from);
    if (!piece) return corrupt(kNoPieceOnSlot);
    if (piece->color != us) return corrupt(kPieceOfWrongSide);

    const int f = file_of(from);
    const int r = rank_of(from);
    int to = 0;
    chess::PieceType promotion = chess::PieceType::none;
    switch (piece->type) {
      case chess::PieceType::pawn: {
        const int sign = us == chess::Color::white ? 1 : -1;
        if (code == 15) {
          to = from + 16 * sign;
        } else {
          to = from + (7 + code % 3) * sign;
          static constexpr std::array<chess::PieceType, 4> kPromotions = {
              chess::PieceType::queen, chess::PieceType::rook, chess::PieceType::bishop,
              chess::PieceType::knight};
          if (code >= 3) promotion = kPromotions[static_cast<std::size_t>(code / 3 - 1)];
        }
        break;
      }
      case chess::PieceType::knight:
        to = from + (code <= 8 ? kKnightOffsets[static_cast<std::size_t>(code)] : 0);
        break;
      case chess::PieceType::bishop:
        to = code < 8 ? from + 9 * (code - f) : from - 7 * ((code - 8) - f);
        break;
      case chess::PieceType::rook:
        to = code < 8 ? r * 8 + code : (code - 8) * 8 + f;
        break;
      case chess::PieceType::queen:
        if (code == f) {
          const auto second = reader_.read_u8();
          if (!second) return corrupt(kQueenByteMissing);
          to = static_cast<int>(*second) - 64;
        } else {
          to = code < 8 ? r * 8 + code : (code - 8) * 8 + f;
        }
        break;
      case chess::PieceType::king:
        if (code == 0) return Unexpected(ScidGameError::null_move());
        if (code <= 8) {
          to = from + kKingOffsets[static_cast<std::size_t>(code)];
        } else if (code == 9) {
          to = make_square(2, r);
        } else if (code == 10) {
          to = make_square(6, r);
        } else {
          return corrupt(kBadKingCode);
        }
        break;
      case chess::PieceType::none:
        return corrupt(kNoPieceOnSlot);
    }
    if (to < 0 || to > 63) return corrupt(kTargetOffBoard);
    const auto target = static_cast<ScidSquare>(to);

    // The legal move with these squares and promotion. A king move of more than one step can
    // only be castling, which the chess library writes as the king taking its own rook.
    const int df = file_of(target) - f;
    const int dr = rank_of(target) - r;
    const bool castling =
        piece->type == chess::PieceType::king && (std::abs(df) > 1 || std::abs(dr) > 1);
    const auto castling_side =
        df > 0 ? chess::CastlingSide::king_side : chess::CastlingSide::queen_side;
    chess::Move move;
    if (castling) {
      if (dr == 0 && (file_of(target) == 6 || file_of(target) == 2)) {
        move = find_castling(board, castling_side);
      }
    } else {
      move = find_legal_move(board, from, target, piece->type, promotion);
    }
    if (move.is_null()) return Unexpected(ScidGameError::illegal_move(line.ply));

    const bool en_passant = move.kind() == chess::MoveKind::en_passant;
    const bool capture = en_passant || (!castling && board.piece_at(target).has_value());
    SanText san = san_body(board, move, piece->type, castling, capture);

    // The piece lists follow the move.
    std::optional<ScidSquare> captured;
    if (en_passant) {
      captured = make_square(file_of(target), r);
    } else if (capture) {
      captured = target;
    }
    line.lists.squares[side][slot] = target;
    if (castling) {
      const bool king_side = castling_side == chess::CastlingSide::king_side;
      const auto rook_slot =
          line.lists.find(static_cast<ScidColor>(side), make_square(king_side ? 7 : 0, r));
      if (!rook_slot) return corrupt(kCastlingRookMissing);
      line.lists.squares[side][*rook_slot] = make_square(king_side ? 5 : 3, r);
    }
    if (captured) {
      const auto enemy = 1 - side;
      const auto taken = line.lists.find(static_cast<ScidColor>(enemy), *captured);
      if (!taken) return corrupt(kCapturedSquareMissing);
      auto& count = line.lists.count[enemy];
      --count;
      line.lists.squares[enemy][*taken] = line.lists.squares[enemy][count];
    }
    line.board.play(move);
    if (line.board.in_check()) san.push(line.board.has_legal_moves() ? '+' : '#');
    ++line.ply;

    if (line.current != kNoNode && line.current >= tree_.nodes.size()) {
      return corrupt(kParentNodeMissing);
    }
    const std::uint32_t id = tree_.add_node(line.current);
    TreeNode& node = tree_.nodes[id];
    node.san_begin = static_cast<std::uint32_t>(tree_.text.size());
    node.san_size = static_cast<std::uint32_t>(san.size);
    tree_.text.append(san.bytes.data(), san.size);
    line.current = id;
    return {};
  }

  std::expected<void, ScidGameError> read_comments() {
    for (const std::uint32_t slot : comment_slots_) {
      const auto text = reader_.read_zbytes();
      if (!text) return corrupt(kCommentBlockTruncated);
      if (slot == kNoNode) continue;
      TreeNode& node = tree_.nodes[slot];
      node.has_comment = true;
      node.comment_begin = static_cast<std::uint32_t>(tree_.text.size());
      append_utf8_lossy(tree_.text, *text);
      node.comment_size = static_cast<std::uint32_t>(tree_.text.size() - node.comment_begin);
    }
    return {};
  }

  ScidByteReader reader_;
  GameTree& tree_;
  std::vector<std::uint32_t> comment_slots_;  // kNoNode for a comment before any move
};

}  // namespace

namespace detail {

void GameTree::clear() {
  own_start = false;
  start_fen.clear();
  first_ply = 0;
  nodes.clear();
  first_root = kNoNode;
  last_root = kNoNode;
  text.clear();
}

std::uint32_t GameTree::add_node(std::uint32_t parent) {
  const auto id = static_cast<std::uint32_t>(nodes.size());
  TreeNode& node = nodes.emplace_back();
  node.parent = parent;
  std::uint32_t& first = parent == kNoNode ? first_root : nodes[parent].first_child;
  std::uint32_t& last = parent == kNoNode ? last_root : nodes[parent].last_child;
  if (first == kNoNode) {
    first = id;
  } else {
    nodes[last].next_sibling = id;
  }
  last = id;
  return id;
}

std::uint64_t first_ply_of(std::string_view fen) {
  const auto board = ScidBoard::from_fen(fen);
  if (!board) return 0;
  const std::uint64_t fullmove = board->fullmove == 0 ? 1 : board->fullmove;
  return (fullmove - 1) * 2 + (board->side_to_move == ScidColor::kBlack ? 1 : 0);
}

std::expected<void, ScidGameError> decode_game_tree(Bytes record, GameTree& tree) {
  tree.clear();
  return Decoder(record, tree).run();
}

}  // namespace detail

std::expected<ScidGame, ScidGameError> decode_game_blob(Bytes record) {
  GameTree tree;
  if (auto ok = detail::decode_game_tree(record, tree); !ok) return std::unexpected(ok.error());
  ScidGame game;
  game.start_fen = tree.own_start ? std::move(tree.start_fen) : ScidBoard::standard_fen();
  game.nodes.resize(tree.nodes.size());
  for (std::uint32_t id = 0; id < tree.nodes.size(); ++id) {
    const TreeNode& from = tree.nodes[id];
    ScidNode& node = game.nodes[id];
    node.id = id;
    if (from.parent != kNoNode) node.parent = from.parent;
    for (auto c = from.first_child; c != kNoNode; c = tree.nodes[c].next_sibling) {
      node.children.push_back(c);
    }
    node.san = tree.san(from);
    if (from.nag != 0) node.nag = from.nag;
    if (from.has_comment) node.comment = std::string(tree.comment(from));
  }
  for (auto r = tree.first_root; r != kNoNode; r = tree.nodes[r].next_sibling) {
    game.roots.push_back(r);
  }
  return game;
}

}  // namespace scid
