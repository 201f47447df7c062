// The pause check that blocking import work calls between its units of work (before every PGN
// game, every saved batch, every chunk): it returns at once when the import may go on, waits
// while engines are busy or being set up, and fails with its text when the service stops. The
// network layer builds it from the shared handles; the core only calls it.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace pellucor::import {

using WaitForTurn = std::function<std::expected<void, std::string>()>;

// A check that never pauses (tests, tools).
[[nodiscard]] inline WaitForTurn always_my_turn() {
  return []() -> std::expected<void, std::string> { return {}; };
}

}  // namespace pellucor::import
