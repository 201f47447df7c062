// Reading PGN text into parsed games for imports: a whole text in memory (all games or one
// error) and a streamed source read one game per call, where a refused game is reported and
// skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/codes.hpp"
#include "pgn/builder.hpp"
#include "pgn/tokenizer.hpp"

namespace pellucor::pgn {

inline constexpr std::size_t kMaxImportTextBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxImportGames = 1000;

inline constexpr std::string_view kPgnExceedsImportLimit = "PGN exceeds import limit";
inline constexpr std::string_view kMalformedPgn = "Malformed PGN";
inline constexpr std::string_view kImportExceedsGames = "Import exceeds 1000 games";
inline constexpr std::string_view kNoPgnGames = "No PGN games found";
inline constexpr std::string_view kMalformedPgnStream = "Malformed PGN stream";

// Every game of `text`, in order (1 to 1000 of them), or the first error.
[[nodiscard]] std::expected<std::vector<ParsedGame>, errors::CodedError> parse_pgn_games(
    std::string_view text);

struct EndOfPgnSource {};
// A game the builder refused; the stream goes on with the next call.
struct RefusedPgnGame {
  errors::CodedError error;
};
// The source or the tokenizer failed; the caller reads no further.
struct PgnStreamFailure {
  errors::CodedError error;
};
using PgnStreamItem = std::variant<ParsedGame, RefusedPgnGame, EndOfPgnSource, PgnStreamFailure>;

// The next game of `reader`.
[[nodiscard]] PgnStreamItem stream_pgn_games(PgnReader& reader);

}  // namespace pellucor::pgn
