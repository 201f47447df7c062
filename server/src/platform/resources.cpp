// Descriptor limits with getrlimit/setrlimit.
#include "platform/resources.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace pellucor::platform {

namespace {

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

std::uint64_t inherited_open_file_limit() noexcept { return inherited_limit; }

}  // namespace pellucor::platform
