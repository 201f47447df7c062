// The two PGN readers of imports over the tokenizer and the game builder.
#include "pgn/reader.hpp"

#include <utility>

#include "platform/parallel.hpp"

namespace pellucor::pgn {
namespace {

// Texts below this size are read in one pass; above it, finding the game ends first (about a
// fifth of the reading) lets the games be built on several threads.
constexpr std::size_t kParallelReadingBytes = 64 * 1024;

std::expected<std::vector<ParsedGame>, errors::CodedError> parse_in_order(std::string_view text) {
  PgnReader reader = PgnReader::borrowing(text);
  GameBuilder builder;
  std::vector<ParsedGame> games;
  for (;;) {
    builder.reset();
    PgnReadStatus status = reader.read_game(builder);
    if (status == PgnReadStatus::end_of_source) break;
    if (status == PgnReadStatus::reading_failure) {
      return std::unexpected(refusal(kMalformedPgn));
    }
    auto game = builder.take_result();
    if (!game) return std::unexpected(std::move(game.error()));
    games.push_back(std::move(*game));
    // The 1001st game is judged in full first, so its own refusal takes precedence.
    if (games.size() > kMaxImportGames) {
      return std::unexpected(refusal(kImportExceedsGames));
    }
  }
  if (games.empty()) return std::unexpected(refusal(kNoPgnGames));
  return games;
}

// The same answer as `parse_in_order`. The tokenizer alone finds where each game ends; each
// game is then built from its own slice of the text, which reads exactly as it does within the
// whole text: a game ends only at the end of the text or just after a line feed, so every slice
// starts where a line starts. An error of an earlier game still wins over a later one.
std::expected<std::vector<ParsedGame>, errors::CodedError> parse_in_parallel(
    std::string_view text) {
  std::vector<std::string_view> slices;
  bool malformed = false;
  {
    PgnReader reader = PgnReader::borrowing(text);
    DiscardingPgnVisitor discard;
    std::size_t start = 0;
    while (slices.size() <= kMaxImportGames) {
      const PgnReadStatus status = reader.read_game(discard);
      if (status == PgnReadStatus::end_of_source) break;
      if (status != PgnReadStatus::game_ended) {
        malformed = true;
        break;
      }
      slices.push_back(text.substr(start, reader.text_offset() - start));
      start = reader.text_offset();
    }
  }

  auto games = platform::collect_in_parallel<ParsedGame, errors::CodedError>(
      slices.size(), [&](std::size_t i) -> std::expected<ParsedGame, errors::CodedError> {
        PgnReader reader = PgnReader::borrowing(slices[i]);
        GameBuilder builder;
        const PgnReadStatus status = reader.read_game(builder);
        if (status == PgnReadStatus::reading_failure || status == PgnReadStatus::end_of_source) {
          return std::unexpected(refusal(kMalformedPgn));  // not after the scan
        }
        return builder.take_result();
      });
  if (!games) return std::unexpected(std::move(games.error()));
  if (malformed) return std::unexpected(refusal(kMalformedPgn));
  if (games->size() > kMaxImportGames) {
    return std::unexpected(refusal(kImportExceedsGames));
  }
  if (games->empty()) return std::unexpected(refusal(kNoPgnGames));
  return games;
}

}  // namespace

std::expected<std::vector<ParsedGame>, errors::CodedError> parse_pgn_games(std::string_view text) {
  if (text.size() > kMaxImportTextBytes) {
    return std::unexpected(refusal(kPgnExceedsImportLimit));
  }
  return text.size() < kParallelReadingBytes ? parse_in_order(text) : parse_in_parallel(text);
}

PgnStreamItem stream_pgn_games(PgnReader& reader) {
  GameBuilder builder;
  PgnReadStatus status = reader.read_game(builder);
  switch (status) {
    case PgnReadStatus::end_of_source:
      return EndOfPgnSource{};
    case PgnReadStatus::reading_failure:
      return PgnStreamFailure{refusal(kMalformedPgnStream)};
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

}  // namespace pellucor::pgn
