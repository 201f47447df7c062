// Legal move generation. Moves are generated legal from the start rather than filtered: checkers
// and pins are computed once, king moves are tested against the board without the king, and
// the two cases that escape those rules (en passant, which removes two pieces from a rank, and
// castling, whose rook may shield the king's target square) are tested on the resulting board.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "chess/position.hpp"

namespace chess {

namespace {

template <typename Sink>
void add_pawn_moves(Sink& sink, Square from, Bitboard targets, bool promotes) {
  while (targets) {
    Square to = pop_lowest(targets);
    if (promotes) {
      sink(Move::promotion(from, to, PieceType::queen));
      sink(Move::promotion(from, to, PieceType::rook));
      sink(Move::promotion(from, to, PieceType::bishop));
      sink(Move::promotion(from, to, PieceType::knight));
    } else {
      sink(Move::normal(from, to));
    }
  }
}

}  // namespace

Bitboard Position::pinned(Color c) const {
  Square king = king_square(c);
  Color them = ~c;
  Bitboard snipers =
      (rook_attacks(king, 0) & (pieces(them, PieceType::rook) | pieces(them, PieceType::queen))) |
      (bishop_attacks(king, 0) &
       (pieces(them, PieceType::bishop) | pieces(them, PieceType::queen)));
  Bitboard occ = occupied();
  Bitboard result = 0;
  while (snipers) {
    Square s = pop_lowest(snipers);
    Bitboard blockers = between(king, s) & occ;
    if (blockers && !(blockers & (blockers - 1))) result |= blockers & pieces(c);
  }
  return result;
}

namespace {

// Which legal moves to generate: all, only those that take a piece (en passant included), or
// only those that take nothing (castling included).
enum class Kind { all, captures, quiets };

// A sink that only learns whether any move exists, and stops the generation at the first.
struct AnyMove {
  bool found = false;
  void operator()(Move) { found = true; }
};

template <typename Sink>
constexpr bool stopped(const Sink& sink) {
  if constexpr (std::is_same_v<Sink, AnyMove>) {
    return sink.found;
  } else {
    return false;
  }
}

}  // namespace

// Generates the legal moves of one kind into `sink`, a callable taking a Move. With
// `destinations` narrowed to one square, only moves ending there are generated (castling
// never), and only the pieces that reach that square are looked at.
template <Kind kind, typename Sink>
static void generate(const Position& pos, Bitboard pinned, Sink& sink,
                     Bitboard destinations = ~Bitboard{0}) {
  const Color us = pos.side_to_move();
  const Color them = ~us;
  const Square king = pos.king_square(us);
  const Bitboard occ = pos.occupied();
  const Bitboard own = pos.pieces(us);
  const Bitboard enemy = pos.pieces(them);
  const Bitboard checkers = pos.attackers(king, them, occ);

  // Destinations of the requested kind, before checks and pins narrow them.
  Bitboard kind_mask = ~own;
  if constexpr (kind == Kind::captures) kind_mask = enemy;
  if constexpr (kind == Kind::quiets) kind_mask = ~occ;
  kind_mask &= destinations;

  // King steps, judged on the board without the king so that it cannot hide behind itself.
  Bitboard steps = king_attacks(king) & kind_mask;
  const Bitboard without_king = occ ^ bit(king);
  while (steps) {
    Square to = pop_lowest(steps);
    if (!pos.attackers(to, them, without_king)) sink(Move::normal(king, to));
  }
  if (checkers & (checkers - 1)) return;  // double check: only the king moves
  if (stopped(sink)) return;

  // Destinations that answer a single check: take the checker or block its line.
  Bitboard target = kind_mask;
  if (checkers) target &= (between(king, lowest_square(checkers)) | checkers);

  auto pin_mask = [&](Square from) -> Bitboard {
    return (pinned & bit(from)) ? line(king, from) : ~Bitboard{0};
  };

  // The pieces that can reach the one destination, or every piece.
  const bool one_square = destinations != ~Bitboard{0};
  const Square only = lowest_square(destinations);
  Bitboard knights = pos.pieces(us, PieceType::knight) & ~pinned;
  if (one_square) knights &= knight_attacks(only);
  while (knights) {
    Square from = pop_lowest(knights);
    Bitboard to = knight_attacks(from) & target;
    while (to) sink(Move::normal(from, pop_lowest(to)));
  }
  if (stopped(sink)) return;
  const Bitboard queens = pos.pieces(us, PieceType::queen);
  Bitboard diagonal = pos.pieces(us, PieceType::bishop) | queens;
  if (one_square) diagonal &= bishop_attacks(only, occ);
  while (diagonal) {
    Square from = pop_lowest(diagonal);
    Bitboard to = bishop_attacks(from, occ) & target & pin_mask(from);
    while (to) sink(Move::normal(from, pop_lowest(to)));
  }
  Bitboard straight = pos.pieces(us, PieceType::rook) | queens;
  if (one_square) straight &= rook_attacks(only, occ);
  while (straight) {
    Square from = pop_lowest(straight);
    Bitboard to = rook_attacks(from, occ) & target & pin_mask(from);
    while (to) sink(Move::normal(from, pop_lowest(to)));
  }

  const int forward = us == Color::white ? 8 : -8;
  const Bitboard start_rank = rank_bb(us == Color::white ? 1 : 6);
  const Bitboard last_rank = rank_bb(us == Color::white ? 7 : 0);
  Bitboard pawns = pos.pieces(us, PieceType::pawn);
  if (one_square) {
    // Captures from the squares a pawn of the other side would attack; pushes from behind.
    const Bitboard behind = us == Color::white ? (destinations >> 8) | (destinations >> 16)
                                               : (destinations << 8) | (destinations << 16);
    pawns &= pawn_attacks(them, only) | behind;
  }
  while (pawns) {
    Square from = pop_lowest(pawns);
    Bitboard allowed = target & pin_mask(from);
    Bitboard to = kind == Kind::quiets ? 0 : pawn_attacks(us, from) & enemy & allowed;
    Square one = static_cast<Square>(from + forward);
    if (kind != Kind::captures && !(occ & bit(one))) {
      to |= bit(one) & allowed;
      if (start_rank & bit(from)) {
        Square two = static_cast<Square>(one + forward);
        if (!(occ & bit(two))) to |= bit(two) & allowed;
      }
    }
    add_pawn_moves(sink, from, to, (last_rank & bit(one)) != 0);
  }

  if (stopped(sink)) return;

  auto ep = kind == Kind::quiets ? std::nullopt : pos.en_passant_square();
  if (ep && (destinations & bit(*ep))) {
    Square captured = static_cast<Square>(*ep - forward);
    Bitboard candidates = pawn_attacks(them, *ep) & pos.pieces(us, PieceType::pawn);
    while (candidates) {
      Square from = pop_lowest(candidates);
      // Test the board after the capture: this covers pins along the rank through both pawns
      // and checks that the capture does or does not answer.
      Bitboard after = (occ ^ bit(from) ^ bit(captured)) | bit(*ep);
      if (!(pos.attackers(king, them, after) & ~bit(captured))) {
        sink(Move::en_passant(from, *ep));
      }
    }
  }

  if (kind != Kind::captures && !checkers && destinations == ~Bitboard{0}) {
    for (CastlingSide side : {CastlingSide::king_side, CastlingSide::queen_side}) {
      auto rook = pos.castling_rook(us, side);
      if (!rook) continue;
      const int rank = back_rank(us);
      const Square king_to = make_square(side == CastlingSide::king_side ? 6 : 2, rank);
      const Square rook_to = make_square(side == CastlingSide::king_side ? 5 : 3, rank);
      const Bitboard movers = bit(king) | bit(*rook);
      const Bitboard path =
          (between(king, king_to) | bit(king_to) | between(*rook, rook_to) | bit(rook_to)) &
          ~movers;
      if (path & occ) continue;
      // Every square the king crosses or reaches must be safe, judged without the rook, which
      // may stand between an enemy slider and the king's target square.
      Bitboard walk = (between(king, king_to) | bit(king_to)) & ~bit(king);
      const Bitboard without_rook = occ ^ bit(*rook);
      bool safe = true;
      while (walk && safe) safe = !pos.attackers(pop_lowest(walk), them, without_rook);
      if (safe) sink(Move::castling(king, *rook));
    }
  }
}

void Position::legal_moves(MoveList& out) const {
  out.clear();
  auto sink = [&out](Move m) { out.push(m); };
  generate<Kind::all>(*this, pinned(side_), sink);
}

MoveList Position::legal_moves() const {
  MoveList list;
  legal_moves(list);
  return list;
}

void Position::legal_moves_to(Square to, MoveList& out) const {
  out.clear();
  auto sink = [&out](Move m) { out.push(m); };
  generate<Kind::all>(*this, pinned(side_), sink, bit(to));
}

void Position::legal_moves_to(Square to, PieceType piece, MoveList& out) const {
  out.clear();
  const Color us = side_;
  const Color them = ~us;
  const Bitboard occ = occupied();
  const Bitboard target = bit(to);
  if (pieces(us) & target) return;
  const Square king = king_square(us);
  const Bitboard movers = pieces(us, piece);
  // A move is legal when no piece of the other side attacks the king on the board after it; a
  // piece taken on `to` attacks nothing any more.
  auto king_safe_after = [&](Square from, Bitboard removed) {
    const Bitboard after = (occ ^ bit(from) ^ removed) | target;
    const Square king_after = from == king ? to : king;
    return !(attackers(king_after, them, after) & ~(removed | target));
  };

  if (piece == PieceType::pawn) {
    const int forward = us == Color::white ? 8 : -8;
    const bool promotes = (rank_bb(us == Color::white ? 7 : 0) & target) != 0;
    auto add = [&](Move move) {
      if (!promotes) {
        out.push(move);
        return;
      }
      for (PieceType promotion :
           {PieceType::queen, PieceType::rook, PieceType::bishop, PieceType::knight}) {
        out.push(Move::promotion(move.from(), to, promotion));
      }
    };
    if (pieces(them) & target) {
      Bitboard from = pawn_attacks(them, to) & movers;
      while (from) {
        const Square square = pop_lowest(from);
        if (king_safe_after(square, 0)) add(Move::normal(square, to));
      }
    } else if (!(occ & target)) {
      const int behind = static_cast<int>(to) - forward;
      if (behind >= 0 && behind < 64) {
        const auto one = static_cast<Square>(behind);
        const int two = behind - forward;
        const Bitboard start_rank = rank_bb(us == Color::white ? 1 : 6);
        if (movers & bit(one)) {
          if (king_safe_after(one, 0)) add(Move::normal(one, to));
        } else if (!(occ & bit(one)) && two >= 0 && two < 64 &&
                   (movers & start_rank & bit(static_cast<Square>(two)))) {
          const auto from = static_cast<Square>(two);
          if (king_safe_after(from, 0)) add(Move::normal(from, to));
        }
      }
      if (en_passant_square() == to) {
        const Bitboard captured = bit(static_cast<Square>(behind));
        Bitboard from = pawn_attacks(them, to) & movers;
        while (from) {
          const Square square = pop_lowest(from);
          if (king_safe_after(square, captured)) out.push(Move::en_passant(square, to));
        }
      }
    }
    return;
  }

  Bitboard from = 0;
  switch (piece) {
    case PieceType::knight:
      from = knight_attacks(to);
      break;
    case PieceType::bishop:
      from = bishop_attacks(to, occ);
      break;
    case PieceType::rook:
      from = rook_attacks(to, occ);
      break;
    case PieceType::queen:
      from = bishop_attacks(to, occ) | rook_attacks(to, occ);
      break;
    case PieceType::king:
      from = king_attacks(to);
      break;
    default:
      return;
  }
  from &= movers;
  while (from) {
    const Square square = pop_lowest(from);
    if (king_safe_after(square, 0)) out.push(Move::normal(square, to));
  }
}

void Position::legal_captures(MoveList& out) const {
  out.clear();
  auto sink = [&out](Move m) { out.push(m); };
  generate<Kind::captures>(*this, pinned(side_), sink);
}

bool Position::has_legal_moves() const {
  AnyMove sink;
  generate<Kind::all>(*this, pinned(side_), sink);
  return sink.found;
}

bool Position::has_legal_quiet_moves() const {
  AnyMove sink;
  generate<Kind::quiets>(*this, pinned(side_), sink);
  return sink.found;
}

std::uint64_t Position::perft(int depth) const {
  if (depth <= 0) return 1;
  MoveList moves;
  legal_moves(moves);
  if (depth == 1) return moves.size();
  std::uint64_t nodes = 0;
  for (Move m : moves) nodes += after(m).perft(depth - 1);
  return nodes;
}

}  // namespace chess
