// The archive's clock (see time_ids.hpp).
#include "archive/time_ids.hpp"

#include <chrono>

namespace pellucor::archive {

// A clock set before the epoch gives a negative count; it is clamped to 0, so stored timestamps
// never fall below the epoch.
std::int64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace pellucor::archive
