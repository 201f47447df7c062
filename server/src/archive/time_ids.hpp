// The clock and identifier helpers of the archive's writes: milliseconds since the Unix epoch for
// `created_at`/`updated_at` and the random 32-hex-digit ids of new games and collections.
#pragma once

#include <cstdint>
#include <string>

namespace pellucor::archive {

// The system clock as signed milliseconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::int64_t unix_time_ms();

// 16 bytes of the operating system's random generator as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string random_hex_id();

}  // namespace pellucor::archive
