// Opening labels of games: `classify_opening` finds the deepest position of a game's main line
// (within its first 80 plies) that the built-in ECO tables know; `reconcile_opening` decides the
// ECO code and name a game is shown with from its ECO and Opening tags and that classification;
// `label_for_game` does both for a stored game.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opening_classification/eco_tables.hpp"
#include "pgn/builder.hpp"

namespace pellucor::opening_classification {

// Plies of a game's main line that classification looks at.
inline constexpr std::size_t kClassificationPlies = 80;

struct OpeningLabel {
  std::string eco;   // trimmed and upper-cased; may be empty
  std::string name;  // may be empty
  friend bool operator==(const OpeningLabel&, const OpeningLabel&) = default;
};

// Replays SAN moves (check, mate and "!"/"?" marks allowed) from the standard starting position;
// stops quietly at the first move that does not read or is illegal.
[[nodiscard]] std::optional<OpeningMatch> classify_opening(std::span<const std::string> moves);
// The same classification from moves that a replay of the game has already resolved: legal moves
// of the main line from the standard starting position. Saves reading the SAN a second time.
[[nodiscard]] std::optional<OpeningMatch> classify_opening_moves(
    std::span<const chess::Move> moves);

// A tag value that says nothing: empty, "-" or "?" once white space is trimmed.
[[nodiscard]] bool is_absent_tag(std::string_view value);

[[nodiscard]] OpeningLabel reconcile_opening(std::string_view eco_tag, std::string_view opening_tag,
                                             const std::optional<OpeningMatch>& classification);

// The opening of a game as the archive shows it and stores it: its ECO and Opening tags (the
// document's `metadata` first, then the PGN's own tags), classified from the main line when either
// tag is absent and the game starts from the standard position of standard chess.
[[nodiscard]] OpeningLabel label_for_game(const pgn::TagMap& metadata,
                                          const pgn::ParsedGame& parsed);

}  // namespace pellucor::opening_classification
