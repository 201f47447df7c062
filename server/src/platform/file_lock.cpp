// Open-file-description lock over a whole file.
#include "platform/file_lock.hpp"

#include <fcntl.h>

#include <cerrno>

namespace pellucor::platform {

std::expected<FileLock, LockFailure> FileLock::acquire(const std::filesystem::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(LockFailure{false, last_os_error()});

  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end of the file, however far it grows
  range.l_pid = 0;  // required by OFD locks
  while (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EACCES) return std::unexpected(LockFailure{true, os_error(code)});
    return std::unexpected(LockFailure{false, os_error(code)});
  }
  return FileLock(std::move(fd));
}

}  // namespace pellucor::platform
