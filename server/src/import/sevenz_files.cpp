// File operations of the 7z road (see sevenz_files.hpp).
#include "import/sevenz_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors.hpp"

namespace pellucor::import {

// O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging on a
// FIFO with no writer; the fstat check below then refuses the FIFO.
std::expected<ChunkedFile, platform::OsError> ChunkedFile::open(const std::filesystem::path& path) {
  platform::UniqueFd fd(
      platform::open_descriptor(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::last_os_error());
  struct stat st {};
  // The type and size come from the open descriptor, so a path swapped after the open cannot
  // change what is checked.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(platform::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::os_error(EINVAL));
  return ChunkedFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::size_t, platform::OsError> ChunkedFile::read(std::span<char> buffer) {
  for (;;) {
    // Retried only when a signal interrupts the call; a short count is returned as is, and 0 means
    // end of file.
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(platform::last_os_error());
  }
}

std::expected<NewSyncedFile, platform::OsError> NewSyncedFile::create(
    const std::filesystem::path& path) {
  platform::UniqueFd fd(platform::open_descriptor(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(platform::last_os_error());
  return NewSyncedFile(std::move(fd));
}

std::expected<void, platform::OsError> NewSyncedFile::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_.get(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    // A write of zero bytes would loop forever, so it is reported as EIO.
    if (put == 0) return std::unexpected(platform::os_error(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, platform::OsError> NewSyncedFile::finish() {
  // The flush comes before the close, so success means the copy reached the disk; a failing close
  // is reported too.
  if (::fsync(fd_.get()) != 0) return std::unexpected(platform::last_os_error());
  if (fd_.close() != 0) return std::unexpected(platform::last_os_error());
  return {};
}

}  // namespace pellucor::import
