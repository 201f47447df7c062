// Process-wide resource settings of a long-running service: how many descriptors it may open.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/error.hpp"

namespace pellucor::platform {

// Raises the soft limit on open descriptors to the hard limit, so that the service is not
// starved by the usual soft limit of 1,024 while the system allows more. Returns the soft limit
// in force afterwards (the old one when raising it was refused); an error only when the limit
// cannot be read. The limit the process started with is remembered: child processes get it
// back (see `spawn_child`), since programs written for select(2) break on descriptor numbers
// above 1,023.
[[nodiscard]] std::expected<std::uint64_t, OsError> raise_open_file_limit();

// The soft descriptor limit the process started with, once `raise_open_file_limit` has raised
// it; 0 otherwise. Read by a forked child before exec, so it is a plain value set once at start.
[[nodiscard]] std::uint64_t inherited_open_file_limit() noexcept;

}  // namespace pellucor::platform
