// The two PGN readers of imports over the tokenizer and the game builder.
#include "archive/pgn_reader.hpp"

#include <utility>

namespace pellucor::archive {
namespace {

// Two readers drive the same reader-and-builder loop. parse_pgn_games borrows the whole import
// text and collects every game. It refuses text over kMaxImportTextBytes, malformed PGN, a game
// the builder refuses, more than kMaxImportGames games, or no games at all, each as an
// invalid-request error. stream_pgn_games reads one game per call from the caller's reader and
// returns end, failure, a refused game or the game. When reading stopped partway through a game,
// it skips the rest of that game first, so the next call starts on the next one.
ArchiveError invalid_request(std::string_view message) {
  return ArchiveError{std::string(kCodeInvalidRequest), std::string(message)};
}

}  // namespace

std::expected<std::vector<ParsedGame>, ArchiveError> parse_pgn_games(std::string_view text) {
  if (text.size() > kMaxImportTextBytes) {
    return std::unexpected(invalid_request(kPgnExceedsImportLimit));
  }
  PgnReader reader = PgnReader::borrowing(text);
  GameBuilder builder;
  std::vector<ParsedGame> games;
  for (;;) {
    builder.reset();
    PgnReadStatus status = reader.read_game(builder);
    if (status == PgnReadStatus::end_of_source) break;
    if (status == PgnReadStatus::reading_failure) {
      return std::unexpected(invalid_request(kMalformedPgn));
    }
    auto game = builder.take_result();
    if (!game) return std::unexpected(std::move(game.error()));
    games.push_back(std::move(*game));
    // The 1001st game is judged in full first, so its own refusal takes precedence.
    if (games.size() > kMaxImportGames) {
      return std::unexpected(invalid_request(kImportExceedsGames));
    }
  }
  if (games.empty()) return std::unexpected(invalid_request(kNoPgnGames));
  return games;
}

PgnStreamItem stream_pgn_games(PgnReader& reader) {
  GameBuilder builder;
  PgnReadStatus status = reader.read_game(builder);
  switch (status) {
    case PgnReadStatus::end_of_source:
      return EndOfPgnSource{};
    case PgnReadStatus::reading_failure:
      return PgnStreamFailure{invalid_request(kMalformedPgnStream)};
    case PgnReadStatus::stopped_in_tags:
      reader.skip_rest_of_game(true);
      break;
    case PgnReadStatus::stopped_in_movetext:
      reader.skip_rest_of_game(false);
      break;
    case PgnReadStatus::game_ended:
      break;
  }
  auto game = builder.take_result();
  if (!game) return RefusedPgnGame{std::move(game.error())};
  return std::move(*game);
}

}  // namespace pellucor::archive
