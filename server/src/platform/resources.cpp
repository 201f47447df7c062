// Descriptor limits with getrlimit/setrlimit, glibc's malloc tuning, and the affinity mask.
#include "platform/resources.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pellucor::platform {

namespace {

// Blocks at or above this size get their own mapping. Below it, buffers that the service
// allocates and frees often (socket reads, JSON and PGN text) keep being reused from the arenas
// without a system call each time.
constexpr int kMappedBlockBytes = 1024 * 1024;
// Free space at the top of a heap above this is given back as it is freed: glibc's own
// default. malloc_trim (MemoryRelease) gives back the free pages inside every heap but never
// the top of a thread's arena, so a larger threshold stays resident once per arena: at 2 MiB,
// the thirty-odd arenas of a busy service kept about 40 MB after every heavy job.
constexpr int kTrimBytes = 128 * 1024;

// Written once by `raise_open_file_limit` before any worker thread or child exists.
std::uint64_t inherited_limit = 0;

}  // namespace

std::expected<std::uint64_t, OsError> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  // Linux never reports an unlimited descriptor limit; an unlimited soft value cannot be set.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
  const rlim_t started_with = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // Refused (a sandbox may forbid it): the service runs with the limit it was given.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<std::uint64_t>(started_with);
  if (inherited_limit == 0) inherited_limit = started_with;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::expected<std::uint64_t, OsError> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t inherited_open_file_limit() noexcept { return inherited_limit; }

void return_large_blocks_on_free() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
}

void limit_allocator_arenas() noexcept { ::mallopt(M_ARENA_MAX, kAllocatorArenas); }

void release_free_memory() noexcept { ::malloc_trim(0); }

unsigned usable_processor_count() noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace pellucor::platform
