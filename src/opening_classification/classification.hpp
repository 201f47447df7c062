// Opening labels of games: `classify_opening` finds the deepest position of a game's main line
// (within its first 80 plies) that the built-in ECO tables know; `reconcile_opening` decides the
// ECO code and name a game is shown with from its ECO and Opening tags and that classification.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opening_classification/eco_tables.hpp"

namespace pellucor::opening {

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

}  // namespace pellucor::opening
