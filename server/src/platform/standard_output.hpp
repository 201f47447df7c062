// Standard output written without ever waiting, unless told to for a moment. A pipe that nobody
// reads, a terminal paused with Ctrl+S or a supervisor's socket that has stopped reading fills
// up, and a plain write to it blocks the writing thread until someone reads, possibly for ever.
// Writes made here take what the output accepts at once and leave the rest, or wait for room
// until a given moment and no longer.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/fd.hpp"

namespace pellucor::platform {

// What a pipe or a local socket behind descriptor 1 is grown to, where the system allows: the
// most an unprivileged process may ask of a pipe by default (/proc/sys/fs/pipe-max-size).
inline constexpr int kStandardOutputCapacity = 1 << 20;

// Descriptor 1 is shared with the processes that started this one (a shell's terminal, the
// other end of a supervisor's pipe), so it is never switched to non-blocking mode itself: a pipe
// or terminal is opened anew as a non-blocking description of this writer's own, a socket takes
// each send with MSG_DONTWAIT, and a file or /dev/null is written as it is. A pipe, and the send
// buffer of a local socket, are grown to kStandardOutputCapacity where the system allows, so
// that a reader that stalls for a moment loses nothing. Whatever descriptor 1 names is looked at
// again on every write, so redirecting it takes effect at once. A writer made for standard
// error (descriptor 2) writes it the same way but leaves its size alone: it carries only the few
// lines that standard output did not take. Not thread-safe: the caller serialises writes.
class StandardOutput {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StandardOutput(int descriptor = STDOUT_FILENO) noexcept : descriptor_(descriptor) {}

  // Writes what the output takes now, and returns how much that was: all of `bytes`, a first
  // part, or nothing when the output is full, closed or missing. A pipe takes up to 4,096 bytes
  // (PIPE_BUF) whole or not at all. With `room_by`, an output that is full is given until that
  // moment to make room for the rest; one that is closed or failing is never waited for.
  std::size_t write(std::string_view bytes,
                    std::optional<Clock::time_point> room_by = std::nullopt) noexcept;

 private:
  enum class Kind { plain, socket, reopened, polled };
  struct Attempt {
    std::size_t written = 0;
    bool full = false;  // stopped because the output had no room, not because it failed
  };

  void aim_at(dev_t device, ino_t inode, mode_t type) noexcept;
  [[nodiscard]] Attempt write_now(std::string_view bytes) noexcept;
  [[nodiscard]] bool wait_for_room(Clock::time_point until) const noexcept;

  int descriptor_;
  bool aimed_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Kind kind_ = Kind::plain;
  UniqueFd own_;  // the non-blocking description of a pipe or terminal (Kind::reopened)
};

}  // namespace pellucor::platform
