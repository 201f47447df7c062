// The driver's chess checks, on top of the chess rules library.
#include "engine/chess_rules.hpp"

#include "chess/fen.hpp"
#include "chess/position.hpp"
#include "chess/uci.hpp"

namespace pellucor::engine {

// Held behind a shared pointer to const, so copies of a SearchPosition share one position that
// none of them can change.
struct SearchPosition::State {
  chess::Position position;
};

// Failures come in order: unreadable FEN, a setup the castling mode rejects, then per move an
// unreadable word or a move illegal where it is played; the first one ends the call, and no moves
// give the FEN's position.
EngineResult<SearchPosition> read_search_position(std::string_view fen, bool chess960,
                                                  std::span<const std::string> moves) {
  const auto mode = chess960 ? chess::CastlingMode::chess960 : chess::CastlingMode::standard;
  auto setup = chess::parse_fen(fen);
  if (!setup) return engine_error(FailureKind::refused, kInvalidFen);
  auto position = chess::Position::from_setup(*setup, mode);
  if (!position) return engine_error(FailureKind::refused, kIllegalFen);
  for (const auto& text : moves) {
    auto uci = chess::parse_uci(text);
    if (!uci) return engine_error(FailureKind::refused, kInvalidHistoryMove);
    auto move = chess::resolve_uci(*position, *uci);
    if (!move) return engine_error(FailureKind::refused, kIllegalHistoryMove);
    position->play(*move);
  }
  return SearchPosition(
      std::make_shared<const SearchPosition::State>(SearchPosition::State{std::move(*position)}));
}

bool has_legal_move(const SearchPosition& position) {
  return position.state().position.has_legal_moves();
}

// Parsing comes first, so a word that is not UCI is malformed even before the position is looked
// at.
MoveCheck check_move(const SearchPosition& position, std::string_view move) {
  auto uci = chess::parse_uci(move);
  if (!uci) return MoveCheck::malformed;
  return chess::resolve_uci(position.state().position, *uci) ? MoveCheck::legal
                                                             : MoveCheck::illegal;
}

std::vector<std::string> check_principal_variation(const SearchPosition& position,
                                                   std::span<const std::string_view> moves,
                                                   std::size_t limit) {
  std::vector<std::string> legal;
  // A copy is walked, so the shared position stays as it was.
  chess::Position walk = position.state().position;
  for (auto text : moves) {
    // The limit is checked before each move: with a limit of 2 and e2e4 e7e5 g1f3 legal, only the
    // first two come back, and a limit of 0 gives none.
    if (legal.size() >= limit) break;
    auto move = chess::read_uci(walk, text);
    if (!move) break;
    walk.play(*move);
    legal.emplace_back(text);
  }
  return legal;
}

}  // namespace pellucor::engine
