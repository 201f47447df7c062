// The import's own low-level file operations (see file_ops.hpp).
#include "import/file_ops.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"

namespace pellucor::import {

namespace {

// Maps the file-type bits of a stat mode to the import's entry kinds. Only an lstat result can
// give symlink, and sockets, FIFOs and devices all become other.
platform::EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return platform::EntryKind::regular;
  if (S_ISDIR(mode)) return platform::EntryKind::directory;
  if (S_ISLNK(mode)) return platform::EntryKind::symlink;
  return platform::EntryKind::other;
}

// Folds the last-write time into one nanosecond count, so that two stamps differ when either part
// differs. For example, tv_sec 2 and tv_nsec 5 give 2'000'000'005.
EntryStamp stamp_of(const struct stat& st) {
  return EntryStamp{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// Opens read-only without following a final link and without waiting on a FIFO. It then checks the
// type on the descriptor itself, so the file tested is the file opened even if the path changes in
// between. Anything but a regular file is EINVAL.
std::expected<platform::UniqueFd, platform::OsError> open_regular(
    const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(platform::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::os_error(EINVAL));
  return fd;
}

// A read lease can be had only while no descriptor of the file is open for writing anywhere.
// The break signal is redirected to SIGURG (ignored by default) before the lease exists, so a
// writer that opens the file in the instant the lease is held cannot end the service with
// SIGIO's default action.
WriterCheck writer_test(int fd) {
  // If the break signal cannot be redirected, no lease is tried at all and the answer is unknown.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return WriterCheck::unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const int code = errno;
    // Both codes are read as another open of the file for writing.
    if (code == EAGAIN || code == EBUSY) return WriterCheck::writer;
    // EACCES (not our file), EINVAL (file system without leases), ENOLCK.
    return WriterCheck::unknown;
  }
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  // The lease is released at once and a failed release is ignored; only the grant carried the
  // answer.
  return WriterCheck::no_writer;
}

}  // namespace

// Stamps the entry itself, so a link gives kind symlink with the link's own size and time.
std::expected<EntryStamp, platform::OsError> stamp_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(platform::last_os_error());
  return stamp_of(st);
}

// Stamps the link's target; a dangling link fails with the OS error of stat.
std::expected<EntryStamp, platform::OsError> stamp_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::last_os_error());
  return stamp_of(st);
}

std::expected<std::string, ReadError> read_regular_file_limited(const std::filesystem::path& path,
                                                                std::uint64_t limit) {
  // This is the same opening as open_regular: a link at the path fails, and a FIFO cannot block
  // the open.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(ReadError{ReadFailure::os, platform::last_os_error()});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(ReadError{ReadFailure::os, platform::last_os_error()});
  }
  // The type is checked on the descriptor, so a path swapped for a FIFO or device after the
  // caller's own checks is still refused.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadFailure::not_regular, {}});
  // Only a definite writer stops the read, reported as EBUSY. An unknown answer goes on to the
  // read.
  if (writer_test(fd.get()) == WriterCheck::writer) {
    return std::unexpected(ReadError{ReadFailure::os, platform::os_error(EBUSY)});
  }
  // This is an early refusal from the stated size. The loop below still enforces the limit for a
  // file that grows while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(ReadError{ReadFailure::too_large, {}});
  }
  std::string bytes;
  // The buffer has one byte beyond the stated size, so a file that has not grown ends with a read
  // of 0 before the buffer fills. A full buffer means the file grew.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      // This is reached only once the buffer already holds limit + 1 bytes.
      if (used > limit) break;
      // The buffer grows to twice its size plus 4096, capped at limit + 1, so one byte past the
      // limit proves too_large. Example: size 100 and limit 1000 give a buffer of 101; after
      // growth the next size is min(1001, 4298) = 1001, and filling it makes used 1001 > limit.
      bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      // A read interrupted by a signal is retried without losing the bytes already read.
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadFailure::os, platform::last_os_error()});
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  // This can only follow the break above, after one byte past the limit was read.
  if (used > limit) return std::unexpected(ReadError{ReadFailure::too_large, {}});
  bytes.resize(used);
  return bytes;
}

// The error side covers only a path that cannot be opened or is not a regular file; the lease
// answer itself is never an error.
std::expected<WriterCheck, platform::OsError> has_open_writer(
    const std::filesystem::path& path) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  return writer_test(fd->get());
}

// mkdir fails with EEXIST for any existing entry, and the umask may narrow the mode further. The
// sync of the parent makes the new entry durable.
std::expected<void, platform::OsError> make_directory_synced(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(platform::last_os_error());
  return platform::sync_parent_directory(path);
}

// rmdir fails on a non-empty folder, and callers rely on that to keep folders holding unknown
// entries.
std::expected<void, platform::OsError> remove_directory_synced(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return std::unexpected(platform::last_os_error());
  return platform::sync_parent_directory(path);
}

// O_NOFOLLOW makes a link at the path fail instead of changing its target's mode; fchmod then acts
// on the opened file.
std::expected<void, platform::OsError> make_private_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::last_os_error());
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(platform::last_os_error());
  return {};
}

}  // namespace pellucor::import
