// Running out of descriptors.
//
// The process's descriptor table is one resource for everything the service does: HTTP
// connections, most of them idle keep-alive ones that can be given up at any moment, and the
// archive's files, imports, backups, downloads and engine pipes. So that a shortage costs an
// idle connection rather than a failed request, the HTTP server registers a relief here, and
// every path that opens a descriptor and meets EMFILE or ENFILE asks for relief and tries once
// more: `open_descriptor`, `open_directory` and `spawn_child` do it themselves, and SQLite's
// files go through `open_descriptor` (archive/sqlite.hpp).
//
// Relief takes a moment: the connections it closes end on their own threads. A thread that runs
// an I/O loop never waits for it, since every connection and engine session of that loop would
// wait with it: there relief is asked for and the open fails as if none had come. So nothing
// that serves a request or a session opens descriptors on a loop: its file work runs on the
// blocking pool (async/blocking.hpp), where the wait is made and the open tried again, and an
// engine start, tried on the loop first since it nearly always finds its descriptors, tries again
// there. Nothing waits for relief while holding the relief's lock either, so the waits of several
// threads never queue behind each other.
//
// Also kept here: how many descriptors live child processes hold (pipes and pidfds), so that
// the server holds its connections below the limit with every engine counted at its weight.
//
// The relief and the count are the process's own, like the descriptor table they answer for.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>

namespace pellucor::platform {

// EMFILE (the process's limit) or ENFILE (the system's).
[[nodiscard]] bool is_descriptor_shortage(int error_number) noexcept;

// Marks the calling thread, for the life of this object, as one that runs an I/O loop: relief
// is never waited for there. Made on the loop's thread, around its run.
class IoLoopThread {
 public:
  IoLoopThread() noexcept;
  ~IoLoopThread();
  IoLoopThread(const IoLoopThread&) = delete;
  IoLoopThread& operator=(const IoLoopThread&) = delete;

 private:
  bool was_marked_;
};

// Whether the calling thread runs an I/O loop (see IoLoopThread).
[[nodiscard]] bool on_io_loop_thread() noexcept;

// A way to give descriptors back, registered for the life of this object. `relieve(count)` is
// called on whatever thread met the shortage with the number of descriptors wanted. It chooses
// at least that many to give back when it can, starts giving them back without waiting, and
// returns how many it chose; it must be quick and must not throw. It runs under the relief's
// lock, so never once this object has been destroyed. The chosen descriptors are closed within
// `patience`, and whoever closes them reports it through `descriptors_released`; a relief that
// closes them before it returns needs no patience.
class DescriptorRelief {
 public:
  explicit DescriptorRelief(std::function<std::size_t(std::size_t)> relieve,
                            std::chrono::milliseconds patience = {});
  ~DescriptorRelief();
  DescriptorRelief(const DescriptorRelief&) = delete;
  DescriptorRelief& operator=(const DescriptorRelief&) = delete;

 private:
  friend bool relieve_descriptor_shortage(std::size_t count) noexcept;
  std::function<std::size_t(std::size_t)> relieve_;
  std::chrono::milliseconds patience_;
};

// Reports `count` descriptors closed, which ends the waits for relief that they complete. Any
// descriptor of the process counts, not only those a relief chose: either way the table has
// room again.
void descriptors_released(std::size_t count = 1) noexcept;

// Asks the registered reliefs to give `count` descriptors back, for a path that met EMFILE or
// ENFILE, before it tries once more. Waits until that many have been closed or the reliefs'
// patience has passed, and tells whether any relief chose descriptors. On an I/O loop thread it
// only asks and returns false: nothing is free yet, and the room it asked for serves a later try.
bool relieve_descriptor_shortage(std::size_t count = 1) noexcept;

// Runs `open` (which returns `failed` or sets errno) and, when it failed for want of
// descriptors, asks for relief and runs it once more.
template <typename Open, typename Result>
Result retry_after_descriptor_relief(Open open, Result failed) {
  Result result = open();
  if (result != failed) return result;
  const int error = errno;
  if (is_descriptor_shortage(error) && relieve_descriptor_shortage()) return open();
  errno = error;
  return result;
}

// open(2) and opendir(3), tried once more after relief when the process is out of descriptors.
[[nodiscard]] int open_descriptor(const char* path, int flags, mode_t mode = 0) noexcept;
[[nodiscard]] DIR* open_directory(const char* path) noexcept;

// Counts `count` descriptors as held by a child process for the life of this object.
class ChildDescriptors {
 public:
  ChildDescriptors() = default;
  explicit ChildDescriptors(std::size_t count) noexcept;
  ChildDescriptors(ChildDescriptors&& other) noexcept;
  ChildDescriptors& operator=(ChildDescriptors&& other) noexcept;
  ChildDescriptors(const ChildDescriptors&) = delete;
  ChildDescriptors& operator=(const ChildDescriptors&) = delete;
  ~ChildDescriptors();

 private:
  std::size_t count_ = 0;
};

// The descriptors that live child processes hold now.
[[nodiscard]] std::size_t descriptors_held_by_children() noexcept;

}  // namespace pellucor::platform
