// The clock of the archive's writes: milliseconds since the Unix epoch for `created_at` and
// `updated_at`.
#pragma once

#include <cstdint>

namespace pellucor::archive {

// The system clock as signed milliseconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::int64_t unix_time_ms();

}  // namespace pellucor::archive
