// Standard output written without ever waiting. A pipe that nobody reads, a terminal paused
// with Ctrl+S or a supervisor's socket that has stopped reading fills up, and a plain write to
// it blocks the writing thread until someone reads, possibly for ever. Writes made here take
// what the output accepts at once and leave the rest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "platform/fd.hpp"

namespace pellucor::platform {

// Descriptor 1 is shared with the processes that started this one (a shell's terminal, the
// other end of a supervisor's pipe), so it is never switched to non-blocking mode itself: a pipe
// or terminal is opened anew as a non-blocking description of this writer's own, a socket takes
// each send with MSG_DONTWAIT, and a file or /dev/null is written as it is. A pipe is grown to
// 1 MiB where the system allows, so that a reader that stalls for a moment loses nothing. Whatever
// descriptor 1 names is looked at again on every write, so redirecting it takes effect at once. Not
// thread-safe: the caller serialises writes.
class StandardOutput {
 public:
  // Writes what the output takes now, and returns how much that was: all of `bytes`, a first
  // part, or nothing when the output is full, closed or missing. A pipe takes up to 4,096 bytes
  // (PIPE_BUF) whole or not at all.
  std::size_t write(std::string_view bytes) noexcept;

 private:
  enum class Kind { plain, socket, reopened, polled };

  void aim_at(dev_t device, ino_t inode, mode_t type) noexcept;

  bool aimed_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Kind kind_ = Kind::plain;
  UniqueFd own_;  // the non-blocking description of a pipe or terminal (Kind::reopened)
};

}  // namespace pellucor::platform
