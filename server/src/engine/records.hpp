// The records that the UCI driver produces for the engine protocol: the options an engine
// advertises, the analysis of one `info` line, the search limits a client may ask for, and
// the three search messages that engine output turns into. The JSON forms are written
// elsewhere; these are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellucor::engine {

// The option types of UCI. Decided on as values; the words exist only where options are read
// from an engine and written to a client, both through the two functions below.
enum class OptionKind { button, check, combo, spin, string };

inline constexpr std::array<std::pair<OptionKind, std::string_view>, 5> kOptionKindWords = {{
    {OptionKind::button, "button"},
    {OptionKind::check, "check"},
    {OptionKind::combo, "combo"},
    {OptionKind::spin, "spin"},
    {OptionKind::string, "string"},
}};

// The word of UCI (and of the API's `kind`) for `kind`.
[[nodiscard]] constexpr std::string_view option_kind_word(OptionKind kind) {
  for (const auto& [value, word] : kOptionKindWords) {
    if (value == kind) return word;
  }
  return {};
}

// The kind that UCI spells `word` (exactly, case included); none for any other word.
[[nodiscard]] constexpr std::optional<OptionKind> option_kind_of_word(std::string_view word) {
  for (const auto& [value, spelled] : kOptionKindWords) {
    if (spelled == word) return value;
  }
  return std::nullopt;
}

// One option the engine advertised (kept in the order advertised).
struct EngineOption {
  std::string name;  // exactly as advertised, inner and outer spaces kept
  OptionKind kind = OptionKind::string;
  std::string default_value;  // `default`; empty when none was advertised
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::vector<std::string> choices;  // one per `var`, in order

  friend bool operator==(const EngineOption&, const EngineOption&) = default;
};

inline constexpr std::string_view kScorePerspective = "side_to_move";

struct Score {
  std::string kind;  // "cp" or "mate", as the engine wrote it
  std::int32_t value = 0;
  std::string perspective{kScorePerspective};
  std::optional<std::string> bound;  // "lowerbound" or "upperbound"

  friend bool operator==(const Score&, const Score&) = default;
};

struct SearchInfo {
  std::optional<std::uint32_t> depth;
  std::optional<std::uint64_t> nodes;
  std::optional<std::uint32_t> multipv;
  std::optional<Score> score;
  std::vector<std::string> pv;  // legal moves in UCI notation, as the engine wrote them

  friend bool operator==(const SearchInfo&, const SearchInfo&) = default;
};

// How long the engine searches; the alternatives in their protocol order.
struct TimeLimit {
  std::uint64_t milliseconds = 0;
};
struct DepthLimit {
  std::uint32_t plies = 0;
};
struct NodesLimit {
  std::uint64_t nodes = 0;
};
struct InfiniteLimit {};
struct ClockLimit {
  std::uint64_t white_ms = 0;
  std::uint64_t black_ms = 0;
  std::uint64_t white_increment_ms = 0;
  std::uint64_t black_increment_ms = 0;
};
using SearchLimit = std::variant<TimeLimit, DepthLimit, NodesLimit, InfiniteLimit, ClockLimit>;

// What one engine line during a search turns into (besides nothing and a failure).
struct InfoMessage {
  std::string session_id;
  std::string search_id;
  std::string position_id;
  SearchInfo info;
};
struct BestmoveMessage {
  std::string session_id;
  std::string search_id;
  std::string position_id;
  std::optional<std::string> bestmove;  // absent when the position has no legal move
};
struct CancelledMessage {
  std::string session_id;
  std::string search_id;
};

}  // namespace pellucor::engine
