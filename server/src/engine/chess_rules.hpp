// The little of the chess rules that the UCI driver needs: the position a search starts
// from, and whether the moves an engine writes are legal there. A thin adapter over the
// chess library, so that the driver never depends on its details.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/failure.hpp"

namespace pellucor::engine {

inline constexpr std::string_view kInvalidFen = "Invalid FEN";
inline constexpr std::string_view kIllegalFen = "Illegal FEN";
inline constexpr std::string_view kInvalidHistoryMove = "Invalid history move";
inline constexpr std::string_view kIllegalHistoryMove = "Illegal history move";

// A chess position with its castling rules (standard or Chess960). Cheap to copy.
class SearchPosition {
 public:
  struct State;  // defined beside the chess library adapter
  explicit SearchPosition(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  [[nodiscard]] const State& state() const { return *state_; }

 private:
  std::shared_ptr<const State> state_;
};

enum class MoveCheck {
  legal,
  malformed,  // not a move in UCI notation
  illegal,    // reads as a move but is not legal in the position
};

// `fen` read with standard or Chess960 castling rules, then `moves` (UCI notation) played;
// a failure is a refusal with one of the four texts above.
[[nodiscard]] EngineResult<SearchPosition> read_search_position(std::string_view fen, bool chess960,
                                                                std::span<const std::string> moves);

[[nodiscard]] bool has_legal_move(const SearchPosition& position);

[[nodiscard]] MoveCheck check_move(const SearchPosition& position, std::string_view move);

// The longest prefix of `moves`, at most `limit` long, that is a legal sequence from
// `position`; the words are kept exactly as given.
[[nodiscard]] std::vector<std::string> check_principal_variation(
    const SearchPosition& position, std::span<const std::string_view> moves, std::size_t limit);

}  // namespace pellucor::engine
