// An exclusive lock on a whole file that lasts exactly as long as the owning object. It is an
// open-file-description lock (F_OFD_SETLK): unlike a classic POSIX record lock it belongs to the
// open file, so a second open of the same file in the same process is refused as well, and
// closing an unrelated descriptor of the file never drops it.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"

namespace pellucor::platform {

struct LockFailure {
  bool in_use = false;  // another open file description holds the lock
  OsError error;        // the system's error when not `in_use`
};

class FileLock {
 public:
  // Opens (creating with 0600, never truncating, never following a final link) and locks the
  // file without waiting.
  [[nodiscard]] static std::expected<FileLock, LockFailure> acquire(const std::filesystem::path& p);

  // Holds nothing.
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }
  // The locked file, whatever name it has now (EBADF when nothing is held).
  [[nodiscard]] std::expected<FileIdentity, OsError> identity() const {
    return identity_of_descriptor(fd_.get());
  }
  // Closes the file, which releases the lock. Idempotent.
  void release() noexcept { fd_.close(); }

 private:
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pellucor::platform
