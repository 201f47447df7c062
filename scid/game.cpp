// Replays a Scid game record on ScidBoard and builds its move tree.
#include "scid/game.hpp"

#include <algorithm>
#include <array>

#include "scid/board.hpp"

namespace scid {
namespace {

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

const std::string& standard_fen() {
  static const std::string fen = ScidBoard::standard().to_fen();
  return fen;
}

// The state of one line being decoded: the main line, or the innermost open variation.
struct Line {
  ScidBoard board;
  PieceLists lists;
  std::optional<std::uint32_t> current;  // the node of the line's last move
  std::uint64_t ply = 0;                 // half-moves from the start to `board`
  // The board and lists before the line's last move, for a variation that replaces it.
  bool has_snapshot = false;
  ScidBoard snapshot_board;
  PieceLists snapshot_lists;

  void take_snapshot() {
    has_snapshot = true;
    snapshot_board = board;
    snapshot_lists = lists;
  }
};

class Decoder {
 public:
  explicit Decoder(Bytes record) : reader_(record) {}

  std::expected<ScidGame, ScidGameError> run() {
    if (auto ok = skip_extra_tags(); !ok) return Unexpected(ok.error());
    const auto flags = reader_.read_u8();
    if (!flags) return corrupt(kFlagsMissing);
    Line main;
    if ((*flags & 0x01) != 0) {
      const auto fen = reader_.read_zbytes();
      if (!fen) return corrupt(kStartFenMissing);
      game_.start_fen = utf8_lossy(*fen);
      auto board = ScidBoard::from_fen(game_.start_fen);
      if (!board || !sound_start(*board)) return corrupt(kStartFenInvalid);
      auto lists = lists_from_board(*board);
      if (!lists) return Unexpected(lists.error());
      main.board = *board;
      main.lists = *lists;
    } else {
      game_.start_fen = standard_fen();
      main.board = ScidBoard::standard();
      main.lists = standard_lists();
    }
    game_.nodes.reserve(std::min<std::size_t>(reader_.remaining(), kInitialNodes));
    if (auto ok = read_moves(main); !ok) return Unexpected(ok.error());
    if (auto ok = read_comments(); !ok) return Unexpected(ok.error());
    return std::move(game_);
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
    Line variation;
    std::vector<Line> saved;
    while (true) {
      const auto byte = reader_.read_u8();
      if (!byte) return corrupt(in_variation ? kStreamEndedInVariation : kStreamEnded);
      Line& line = in_variation ? variation : main;
      switch (*byte) {
        case kMarkNag: {
          const auto nag = reader_.read_u8();
          if (!nag) return corrupt(in_variation ? kNagMissingInVariation : kNagMissing);
          if (line.current && *nag >= 1 && *nag <= 6) game_.nodes[*line.current].nag = *nag;
          break;
        }
        case kMarkComment:
          comment_slots_.push_back(line.current);
          break;
        case kMarkVariationStart: {
          if (!in_variation) {
            if (!main.has_snapshot) return corrupt(kVariationBeforeMainMove);
          } else {
            if (!variation.has_snapshot || !variation.current) {
              return corrupt(kVariationBeforeOwnMove);
            }
            if (saved.size() == kMaxSavedVariations) return corrupt(kVariationsTooDeep);
            saved.push_back(variation);
          }
          const Line& from = in_variation ? saved.back() : main;
          Line next;
          next.board = from.snapshot_board;
          next.lists = from.snapshot_lists;
          next.current = game_.nodes[*from.current].parent;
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
    const ScidColor us = line.board.side_to_move;
    const ScidColor them = opposite(us);
    const auto side = static_cast<std::size_t>(us);
    const std::size_t slot = byte >> 4;
    const int code = byte & 0x0F;
    if (slot >= line.lists.count[side]) return corrupt(kNoPieceOnSlot);
    const ScidSquare from = line.lists.squares[side][slot];
    const std::uint8_t piece = line.board.squares[from];
    if (piece == 0) return corrupt(kNoPieceOnSlot);
    if (piece_color(piece) != us) return corrupt(kPieceOfWrongSide);

    const int f = file_of(from);
    const int r = rank_of(from);
    int to = 0;
    std::optional<ScidPieceType> promotion;
    switch (piece_type(piece)) {
      case ScidPieceType::kPawn: {
        const int sign = us == ScidColor::kWhite ? 1 : -1;
        if (code == 15) {
          to = from + 16 * sign;
        } else {
          to = from + (7 + code % 3) * sign;
          static constexpr std::array<ScidPieceType, 4> kPromotions = {
              ScidPieceType::kQueen, ScidPieceType::kRook, ScidPieceType::kBishop,
              ScidPieceType::kKnight};
          if (code >= 3) promotion = kPromotions[static_cast<std::size_t>(code / 3 - 1)];
        }
        break;
      }
      case ScidPieceType::kKnight:
        to = from + (code <= 8 ? kKnightOffsets[static_cast<std::size_t>(code)] : 0);
        break;
      case ScidPieceType::kBishop:
        to = code < 8 ? from + 9 * (code - f) : from - 7 * ((code - 8) - f);
        break;
      case ScidPieceType::kRook:
        to = code < 8 ? r * 8 + code : (code - 8) * 8 + f;
        break;
      case ScidPieceType::kQueen:
        if (code == f) {
          const auto second = reader_.read_u8();
          if (!second) return corrupt(kQueenByteMissing);
          to = static_cast<int>(*second) - 64;
        } else {
          to = code < 8 ? r * 8 + code : (code - 8) * 8 + f;
        }
        break;
      case ScidPieceType::kKing:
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
    }
    if (to < 0 || to > 63) return corrupt(kTargetOffBoard);

    ScidBoard after;
    const auto move =
        line.board.find_legal_move(from, static_cast<ScidSquare>(to), promotion, &after);
    if (!move) return Unexpected(ScidGameError::illegal_move(line.ply));
    std::string san = line.board.san(*move, after);

    // The piece lists follow the move.
    std::optional<ScidSquare> captured;
    if (move->kind == ScidMove::Kind::kEnPassant) {
      captured = make_square(file_of(move->to), r);
    } else if (line.board.squares[move->to] != 0) {
      captured = move->to;
    }
    line.lists.squares[side][slot] = move->to;
    if (move->kind == ScidMove::Kind::kCastling) {
      const bool king_side = file_of(move->to) > f;
      const auto rook_slot = line.lists.find(us, make_square(king_side ? 7 : 0, r));
      if (!rook_slot) return corrupt(kCastlingRookMissing);
      line.lists.squares[side][*rook_slot] = make_square(king_side ? 5 : 3, r);
    }
    if (captured) {
      const auto enemy = static_cast<std::size_t>(them);
      const auto taken = line.lists.find(them, *captured);
      if (!taken) return corrupt(kCapturedSquareMissing);
      auto& count = line.lists.count[enemy];
      --count;
      line.lists.squares[enemy][*taken] = line.lists.squares[enemy][count];
    }
    line.board = after;
    ++line.ply;

    const auto id = static_cast<std::uint32_t>(game_.nodes.size());
    if (line.current) {
      if (*line.current >= game_.nodes.size()) return corrupt(kParentNodeMissing);
      game_.nodes[*line.current].children.push_back(id);
    } else {
      game_.roots.push_back(id);
    }
    ScidNode& node = game_.nodes.emplace_back();
    node.id = id;
    node.parent = line.current;
    node.san = std::move(san);
    line.current = id;
    return {};
  }

  std::expected<void, ScidGameError> read_comments() {
    for (const auto& slot : comment_slots_) {
      const auto text = reader_.read_zbytes();
      if (!text) return corrupt(kCommentBlockTruncated);
      if (slot) game_.nodes[*slot].comment = utf8_lossy(*text);
    }
    return {};
  }

  ScidByteReader reader_;
  ScidGame game_;
  std::vector<std::optional<std::uint32_t>> comment_slots_;
};

}  // namespace

std::expected<ScidGame, ScidGameError> decode_game_blob(Bytes record) {
  return Decoder(record).run();
}

}  // namespace scid
