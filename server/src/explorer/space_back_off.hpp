// How long the explorer's indexing worker keeps off the disk after one of its writes found no
// room. Indexing is work nobody waits for, and each game it writes grows the archive: were it to
// go on at its usual pace (a retry after half a second), it would take any space the user frees at
// once and the user's own imports and backups would fail again. So the worker backs off, longer
// each time its retry finds the disk still full, and keeps its usual pace again once a game has
// been written.
#pragma once

#include <chrono>

namespace pellucor::explorer {

// The first wait after a write that found no room, and the longest that repeated ones reach.
inline constexpr std::chrono::milliseconds kFirstSpaceBackOff = std::chrono::minutes(1);
inline constexpr std::chrono::milliseconds kLongestSpaceBackOff = std::chrono::minutes(16);

// How one cycle of the worker ended.
enum class CycleEnd {
  written,       // a game written (or found changed and skipped)
  queue_empty,   // nothing to do
  failed,        // a step failed for another reason
  out_of_space,  // a step failed for want of disk space
};

class SpaceBackOff {
 public:
  // The wait that an out-of-space end calls for: the first back-off, then twice the last one up to
  // the longest. A written game forgets the back-off; the other ends leave it as it is and call
  // for no wait of their own (zero), so a retry that fails otherwise does not restart the series.
  [[nodiscard]] std::chrono::milliseconds after(CycleEnd end);

 private:
  std::chrono::milliseconds last_{0};
};

}  // namespace pellucor::explorer
