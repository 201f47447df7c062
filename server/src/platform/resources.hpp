// Process-wide resource settings of a long-running service: how many descriptors it may open,
// how readily freed memory goes back to the system, and how many processors it may run on.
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
// above 1,023. A process setting: made once, at the start of the process, before any thread.
[[nodiscard]] std::expected<std::uint64_t, OsError> raise_open_file_limit();

// The soft limit on open descriptors now in force.
[[nodiscard]] std::expected<std::uint64_t, OsError> open_file_limit();

// The soft descriptor limit the process started with, once `raise_open_file_limit` has raised
// it; 0 otherwise. Read by a forked child before exec, so it is a plain value set once at start.
[[nodiscard]] std::uint64_t inherited_open_file_limit() noexcept;

// Makes blocks of 1 MiB and more (request and response bodies, whole files) separate mappings
// that return to the system the moment they are freed. Without this, glibc raises its mapping
// threshold after the first such block is freed, and later large blocks are carved from the
// per-thread arenas, where freed memory stays in the process. A process setting, made once at
// the start of the process.
void return_large_blocks_on_free() noexcept;

// Holds glibc to `kAllocatorArenas` malloc arenas instead of up to eight per processor. Each
// arena keeps the pages that its threads freed but that a live block still shares, which no trim
// gives back: with an arena for nearly every one of the service's thirty-odd threads, about 1 to
// 2 MB each stayed resident after heavy work, some 30 MB in all. The threads' own caches serve
// most small blocks without taking an arena's lock. A process setting, made once at the start of
// the process, before any thread.
inline constexpr int kAllocatorArenas = 4;
void limit_allocator_arenas() noexcept;

// Gives the free pages inside every malloc arena back to the system (glibc's malloc_trim). It
// walks all arenas under their locks, so it is for occasional use after large work, not per
// request.
void release_free_memory() noexcept;

// The processors this process may run on (its affinity mask, as `taskset` or a container's CPU
// set leave it), at least 1. Unlike std::thread::hardware_concurrency, which counts every
// processor of the machine, this is how many threads can actually run at once.
[[nodiscard]] unsigned usable_processor_count() noexcept;

}  // namespace pellucor::platform
