// An owned file descriptor.
#include "platform/fd.hpp"

#include <unistd.h>

namespace pellucor::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close reports EINTR, so it is never retried.
  return ::close(std::exchange(fd_, -1));
}

}  // namespace pellucor::platform
