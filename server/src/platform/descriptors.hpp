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
// Also kept here: how many descriptors live child processes hold (pipes and pidfds), so that
// the server holds its connections below the limit with every engine counted at its weight.
//
// The relief and the count are the process's own, like the descriptor table they answer for.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>

namespace pellucor::platform {

// EMFILE (the process's limit) or ENFILE (the system's).
[[nodiscard]] bool is_descriptor_shortage(int error_number) noexcept;

// A way to give descriptors back, registered for the life of this object. `relieve(count)` is
// called on whatever thread met the shortage with the number of descriptors wanted, frees at
// least that many when it can, returns once they are free or after a short wait, and tells
// whether it freed any; it must not throw.
class DescriptorRelief {
 public:
  explicit DescriptorRelief(std::function<bool(std::size_t)> relieve);
  ~DescriptorRelief();
  DescriptorRelief(const DescriptorRelief&) = delete;
  DescriptorRelief& operator=(const DescriptorRelief&) = delete;

 private:
  std::function<bool(std::size_t)> relieve_;
};

// Asks the registered reliefs to give `count` descriptors back; true when one freed any. For a
// path that met EMFILE or ENFILE, before it tries once more.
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
