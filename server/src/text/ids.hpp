// Random ids and random parts of names, as lower-case hex from the operating system's generator.
//
// One failure policy: a generator that fails gives an error value, and the caller refuses the
// work with the text it already has for a failure there. Nothing falls back to a predictable
// name (a process id, zeros) or to an empty one, which would collide.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/error.hpp"

namespace pellucor::text {

// Archive game and collection ids, engine request ids, download and update work folders.
inline constexpr std::size_t kIdBytes = 16;

// 2 * `bytes` lower-case hex digits from getrandom(2).
[[nodiscard]] std::expected<std::string, platform::OsError> random_hex(std::size_t bytes);

}  // namespace pellucor::text
