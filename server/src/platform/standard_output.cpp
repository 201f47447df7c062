// Standard output without waits: non-blocking descriptions of our own, MSG_DONTWAIT, and poll
// where neither is to be had; poll again for a write that may wait a moment for room.
#include "platform/standard_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace pellucor::platform {
namespace {

// The pipe or terminal behind a descriptor, reached anew: opening it makes another open file
// description, whose flags belong to this process alone.
UniqueFd reopen_without_waits(int fd) noexcept {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return UniqueFd(::open(link, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Repeats `step` on what is left until everything is written or a step takes nothing; a step
// cut short by a signal is tried again. A step that finds no room fails with EAGAIN. Returns
// what was written, and whether the output was full.
template <typename Step>
std::pair<std::size_t, bool> write_in_steps(std::string_view bytes, Step step) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = step(bytes.substr(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {done, n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)};
    done += static_cast<std::size_t>(n);
  }
  return {done, false};
}

// A reader that stalls for a moment (a supervisor under load, a busy machine) then finds about
// 17,000 request lines waiting in a pipe, where the usual 64 KiB holds 1,100 and drops the rest.
constexpr int kPipeCapacity = kStandardOutputCapacity;

// Grows the pipe, never shrinks it; where the system refuses, it keeps the size it has.
void grow_pipe(int fd) noexcept {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeCapacity) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeCapacity);
}

// A socket's send buffer as the kernel reports it: twice what was asked, the kernel's own
// bookkeeping included.
int send_buffer(int fd) noexcept {
  int size = -1;
  socklen_t length = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 ? size : -1;
}

// What asking for the capacity gives a process that may not pass the system's limit
// (net.core.wmem_max), found on a socket of its own so that descriptor 1 is only ever grown.
int unprivileged_send_buffer() noexcept {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const UniqueFd first(ends[0]);
  const UniqueFd second(ends[1]);
  if (::setsockopt(first.get(), SOL_SOCKET, SO_SNDBUF, &kStandardOutputCapacity,
                   sizeof kStandardOutputCapacity) != 0) {
    return -1;
  }
  return send_buffer(first.get());
}

// A supervisor's log stream is a local socket whose send buffer starts at the system's default,
// about 200 KiB. Every send, however short, is charged to it at the size of the kernel's packet
// record (some 700 bytes for a request line), so it holds fewer than 300 lines before they are
// dropped. It gets the pipe's capacity: in full for a process that may pass the system's limit
// (as a service manager's services often may), else up to that limit; a buffer already larger
// stays as it is. A network socket is left alone: the kernel sizes its buffer as the connection
// goes, and a fixed size would end that.
void grow_socket_buffer(int fd) noexcept {
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return;
  const int size = send_buffer(fd);
  if (size < 0 || size >= 2 * kStandardOutputCapacity) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kStandardOutputCapacity,
                   sizeof kStandardOutputCapacity) == 0) {
    return;
  }
  if (unprivileged_send_buffer() > size) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStandardOutputCapacity,
                       sizeof kStandardOutputCapacity);
  }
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
  const bool grow = descriptor_ == STDOUT_FILENO;
  if (S_ISSOCK(type)) {
    if (grow) grow_socket_buffer(descriptor_);
    kind_ = Kind::socket;
  } else if (S_ISFIFO(type) || (S_ISCHR(type) && ::isatty(descriptor_) == 1)) {
    if (S_ISFIFO(type) && grow) grow_pipe(descriptor_);
    own_ = reopen_without_waits(descriptor_);
    // Without /proc, or for a named pipe whose reader has gone (ENXIO), poll tells whether a
    // small write would wait.
    kind_ = own_ ? Kind::reopened : Kind::polled;
  } else {
    // A file, or a device such as /dev/null, never keeps a writer waiting for a reader.
    kind_ = Kind::plain;
  }
}

std::size_t StandardOutput::write(std::string_view bytes,
                                  std::optional<Clock::time_point> room_by) noexcept {
  std::size_t done = 0;
  for (;;) {
    const Attempt attempt = write_now(bytes.substr(done));
    done += attempt.written;
    if (done == bytes.size() || !attempt.full || !room_by || !wait_for_room(*room_by)) return done;
  }
}

StandardOutput::Attempt StandardOutput::write_now(std::string_view bytes) noexcept {
  struct stat st {};
  if (::fstat(descriptor_, &st) != 0) {
    // Closed: a later descriptor is looked at afresh, and the pipe is not held open meanwhile.
    aimed_ = false;
    own_ = UniqueFd();
    return {};
  }
  if (!aimed_ || st.st_dev != device_ || st.st_ino != inode_)
    aim_at(st.st_dev, st.st_ino, st.st_mode);
  std::pair<std::size_t, bool> result;
  switch (kind_) {
    case Kind::socket:
      result = write_in_steps(bytes, [fd = descriptor_](std::string_view rest) {
        return ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      });
      break;
    case Kind::reopened:
      result = write_in_steps(bytes, [this](std::string_view rest) {
        return ::write(own_.get(), rest.data(), rest.size());
      });
      break;
    case Kind::polled:
      // Once poll reports room, a pipe takes PIPE_BUF bytes without waiting.
      result = write_in_steps(bytes, [fd = descriptor_](std::string_view rest) -> ssize_t {
        if (!writable_now(fd)) {
          errno = EAGAIN;
          return -1;
        }
        return ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
      });
      break;
    case Kind::plain:
      result = write_in_steps(bytes, [fd = descriptor_](std::string_view rest) {
        return ::write(fd, rest.data(), rest.size());
      });
      break;
  }
  return {result.first, result.second};
}

// Room is what poll reports as writable: a free page of a pipe (a line up to PIPE_BUF then goes
// in whole), or a socket's send buffer three quarters free. An output that has failed meanwhile
// (its reader gone) is reported as ready too, and the next write says so.
bool StandardOutput::wait_for_room(Clock::time_point until) const noexcept {
  const int fd = kind_ == Kind::reopened ? own_.get() : descriptor_;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{fd, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace pellucor::platform
