// The operating system's random generator (getrandom) and the lower-case hex text that
// credentials, tickets, session ids, digests and temporary names are written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace pellucor::platform {

// Fills `out` from getrandom(2), retrying on EINTR and short reads.
[[nodiscard]] std::expected<void, OsError> fill_random(std::span<std::uint8_t> out);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, OsError> random_bytes(std::size_t count);

// Two lower-case hex digits per byte, high digit first; no bytes give "".
[[nodiscard]] std::string to_lower_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string to_lower_hex(std::string_view bytes);

}  // namespace pellucor::platform
