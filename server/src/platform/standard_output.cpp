// Standard output without waits: non-blocking descriptions of our own, MSG_DONTWAIT, and poll
// where neither is to be had.
#include "platform/standard_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pellucor::platform {
namespace {

// The pipe or terminal behind descriptor 1, reached anew: opening it makes another open file
// description, whose flags belong to this process alone.
constexpr const char* kStandardOutputLink = "/proc/self/fd/1";

// Repeats `step` on what is left until everything is written or a step takes nothing; a step
// cut short by a signal is tried again.
template <typename Step>
std::size_t write_in_steps(std::string_view bytes, Step step) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = step(bytes.substr(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// What a pipe behind descriptor 1 is grown to, the most an unprivileged process may ask for by
// default (/proc/sys/fs/pipe-max-size). A reader that stalls for a moment (a supervisor under
// load, a busy machine) then finds about 17,000 request lines waiting, where the usual 64 KiB
// holds 1,100 and drops the rest.
constexpr int kPipeCapacity = 1 << 20;

// Grows the pipe, never shrinks it; where the system refuses, it keeps the size it has.
void grow_pipe(int fd) noexcept {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeCapacity) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeCapacity);
}

bool writable_now(int fd) noexcept {
  pollfd wait{fd, POLLOUT, 0};
  return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLOUT) != 0;
}

}  // namespace

void StandardOutput::aim_at(dev_t device, ino_t inode, mode_t type) noexcept {
  own_ = UniqueFd();
  aimed_ = true;
  device_ = device;
  inode_ = inode;
  if (S_ISSOCK(type)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(type) || (S_ISCHR(type) && ::isatty(STDOUT_FILENO) == 1)) {
    if (S_ISFIFO(type)) grow_pipe(STDOUT_FILENO);
    own_ = UniqueFd(::open(kStandardOutputLink, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Without /proc, or for a named pipe whose reader has gone (ENXIO), poll tells whether a
    // small write would wait.
    kind_ = own_ ? Kind::reopened : Kind::polled;
  } else {
    // A file, or a device such as /dev/null, never keeps a writer waiting for a reader.
    kind_ = Kind::plain;
  }
}

std::size_t StandardOutput::write(std::string_view bytes) noexcept {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) {
    // Closed: a later descriptor 1 is looked at afresh, and the pipe is not held open meanwhile.
    aimed_ = false;
    own_ = UniqueFd();
    return 0;
  }
  if (!aimed_ || st.st_dev != device_ || st.st_ino != inode_)
    aim_at(st.st_dev, st.st_ino, st.st_mode);
  switch (kind_) {
    case Kind::socket:
      return write_in_steps(bytes, [](std::string_view rest) {
        return ::send(STDOUT_FILENO, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      });
    case Kind::reopened:
      return write_in_steps(bytes, [this](std::string_view rest) {
        return ::write(own_.get(), rest.data(), rest.size());
      });
    case Kind::polled:
      // Once poll reports room, a pipe takes PIPE_BUF bytes without waiting.
      return write_in_steps(bytes, [](std::string_view rest) -> ssize_t {
        if (!writable_now(STDOUT_FILENO)) return 0;
        return ::write(STDOUT_FILENO, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
      });
    case Kind::plain:
      break;
  }
  return write_in_steps(bytes, [](std::string_view rest) {
    return ::write(STDOUT_FILENO, rest.data(), rest.size());
  });
}

}  // namespace pellucor::platform
