// File-system facilities on Linux.
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/descriptors.hpp"
#include "platform/fd.hpp"

namespace pellucor::platform {
namespace {

// Keeps the permission bits plus setuid, setgid and sticky bits and drops the type bits, so a
// folder with st_mode 040755 yields kind directory and mode 0755. A link is reported as symlink
// only when the stat came from lstat, because stat never returns a link.
EntryStatus to_status(const struct stat& st) {
  EntryStatus status;
  if (S_ISREG(st.st_mode)) {
    status.kind = EntryKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.kind = EntryKind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    status.kind = EntryKind::symlink;
  } else {
    status.kind = EntryKind::other;
  }
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.mode = st.st_mode & 07777;
  status.owner = st.st_uid;
  return status;
}

// A bare name such as "log.txt" has an empty parent_path, so "." stands in for it, while "a/b"
// gives "a" and "/" gives "/".
std::filesystem::path parent_or_current(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// O_DIRECTORY makes a path that is not a folder fail with ENOTDIR rather than being synced. The
// fsync makes the folder's own entries durable, such as names just created, renamed or removed in
// it.
std::expected<void, OsError> fsync_directory(const std::filesystem::path& folder) {
  UniqueFd fd(open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
  return {};
}

// Deleter for unique_ptr, so each return path of list_directory closes the stream.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

// A descriptor of -1, as an empty UniqueFd holds, makes fstat fail with EBADF.
std::expected<FileIdentity, OsError> identity_of_descriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<FileIdentity, OsError> identity_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<EntryStatus, OsError> status_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return to_status(st);
}

std::expected<EntryStatus, OsError> status_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return to_status(st);
}

bool entry_exists(const std::filesystem::path& p) { return status_no_follow(p).has_value(); }

bool exists_following(const std::filesystem::path& p) { return status_follow(p).has_value(); }

bool is_symlink(const std::filesystem::path& p) {
  auto status = status_no_follow(p);
  return status && status->kind == EntryKind::symlink;
}

bool is_real_file(const std::filesystem::path& p) {
  auto status = status_no_follow(p);
  return status && status->kind == EntryKind::regular;
}

bool is_real_directory(const std::filesystem::path& p) {
  auto status = status_no_follow(p);
  return status && status->kind == EntryKind::directory;
}

// With a null buffer realpath allocates the result with malloc; the unique_ptr hands it to free on
// both paths.
std::expected<std::filesystem::path, OsError> canonical_path(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(last_os_error());
  return std::filesystem::path(resolved.get());
}

// Components are compared as raw text, so "a/./b" differs from "a/b", and "/a" differs from "a"
// because the root "/" is a component of its own.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Empty components come from a trailing separator; they name nothing.
  auto ai = a.begin();
  auto bi = b.begin();
  while (true) {
    while (ai != a.end() && ai->empty()) ++ai;
    while (bi != b.end() && bi->empty()) ++bi;
    // Equal only when both run out together, so "a" and "a/b" differ.
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (ai->native() != bi->native()) return false;
    ++ai;
    ++bi;
  }
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& p,
                                              std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. A regular file reads the same
  // either way.
  UniqueFd fd(open_descriptor(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  // The folder test comes before the regular-file test, so a folder yields EISDIR instead of the
  // EINVAL that other kinds get.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  // The size from fstat refuses a large file before any of it is read.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(os_error(EFBIG));

  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    // The file may grow after fstat; the limit holds for what is actually read.
    if (content.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      return std::unexpected(os_error(EFBIG));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<std::vector<std::string>, OsError> list_directory(const std::filesystem::path& p,
                                                                std::size_t max_names) {
  std::unique_ptr<DIR, DirCloser> dir(open_directory(p.c_str()));
  if (!dir) return std::unexpected(last_os_error());
  std::vector<std::string> names;
  // The loop stops once max_names names are held, so a max_names of 0 returns an empty list
  // without reading an entry.
  while (names.size() < max_names) {
    // readdir returns null both at the end and on failure; only a nonzero errno set by the call
    // marks a failure.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_os_error());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

std::expected<void, OsError> create_real_directory(const std::filesystem::path& p, mode_t mode) {
  // mkdir's mode is narrowed by the umask, so chmod sets it exactly: mode 0770 under umask 022
  // gives 0750, then chmod restores 0770.
  if (::mkdir(p.c_str(), mode) == 0) {
    if (::chmod(p.c_str(), mode) != 0) return std::unexpected(last_os_error());
    return {};
  }
  if (errno != EEXIST) return std::unexpected(last_os_error());
  // lstat checks the entry itself, so a link to a folder is kind symlink and fails with EEXIST.
  auto status = status_no_follow(p);
  if (!status) return std::unexpected(status.error());
  if (status->kind != EntryKind::directory) return std::unexpected(os_error(EEXIST));
  return {};
}

std::expected<void, OsError> create_directories(const std::filesystem::path& p) {
  if (p.empty()) return std::unexpected(os_error(ENOENT));
  // Follows links, so a link to a folder counts as an existing folder.
  if (auto status = status_follow(p)) {
    if (status->kind == EntryKind::directory) return {};
    return std::unexpected(os_error(ENOTDIR));
  }
  const std::filesystem::path parent = p.parent_path();
  // The parent != p test stops the recursion at a path that is its own parent, such as "/".
  if (!parent.empty() && parent != p && !exists_following(parent)) {
    if (auto made = platform::create_directories(parent); !made) return made;
  }
  // Parents take the process umask; the folder itself is private from its first moment.
  if (::mkdir(p.c_str(), 0700) != 0) {
    // errno is saved first because the status_follow call below may overwrite it.
    const int code = errno;
    // Another creator may have made the folder between the check above and mkdir; a folder there
    // now counts as success.
    if (code == EEXIST) {
      auto status = status_follow(p);
      if (status && status->kind == EntryKind::directory) return {};
    }
    return std::unexpected(os_error(code));
  }
  return {};
}

std::expected<void, ProtectError> protect_directory(const std::filesystem::path& p) {
  // Every later check and the fchmod act on this descriptor, so they reach the folder that was
  // opened even if its name is changed meanwhile.
  UniqueFd fd(open_descriptor(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(ProtectError{ProtectStep::examine, last_os_error()});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(ProtectError{ProtectStep::examine, last_os_error()});
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(ProtectError{ProtectStep::owner, os_error(EPERM)});
  }
  // The fchmod is skipped only at exactly 0700; 0755 or 02700 are both set to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(ProtectError{ProtectStep::restrict, last_os_error()});
  }
  return {};
}

std::expected<void, OsError> write_new_file_synced(const std::filesystem::path& p,
                                                   std::string_view bytes) {
  // O_CREAT with O_EXCL refuses any existing entry, and O_NOFOLLOW adds refusal of a final link.
  UniqueFd fd(
      open_descriptor(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_os_error());
  if (!write_all(fd.get(), bytes)) return std::unexpected(last_os_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
  // close is checked because it can report a write error.
  if (fd.close() != 0) return std::unexpected(last_os_error());
  // The file's data is flushed before its name is made durable by syncing the parent folder.
  return sync_parent_directory(p);
}

std::expected<void, OsError> rename_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  // Only the target's parent is synced, so a move between folders leaves the source folder's sync
  // to the caller.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return sync_parent_directory(to);
}

std::expected<void, OsError> rename_no_replace(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_os_error());
  }
  if (auto synced = sync_parent_directory(to); !synced) return synced;
  // A move between folders changes both, so both are synced. Parents are compared as text, so "a"
  // and "./a" count as different and the folder is synced twice.
  if (same_path(parent_or_current(from), parent_or_current(to))) return {};
  return sync_parent_directory(from);
}

std::expected<void, OsError> remove_file(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0) return std::unexpected(last_os_error());
  return sync_parent_directory(p);
}

std::expected<void, OsError> sync_parent_directory(const std::filesystem::path& p) {
  return fsync_directory(parent_or_current(p));
}

std::expected<std::uint64_t, OsError> free_disk_space(const std::filesystem::path& p) {
  struct statvfs info {};
  if (::statvfs(p.c_str(), &info) != 0) return std::unexpected(last_os_error());
  // For example, 1000 available blocks of 4096 bytes give 4096000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace {

// The device of `p`, or of its nearest existing parent folder when `p` is missing.
std::expected<dev_t, OsError> device_where_created(std::filesystem::path p) {
  // For "/data/new/x" with only "/data" present, stat fails with ENOENT for x and then for new,
  // and the device of "/data" is returned.
  while (true) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    const OsError error = last_os_error();
    const std::filesystem::path parent = parent_or_current(p);
    // Any error other than ENOENT ends the walk, and so does a path that is its own parent ("." or
    // "/"), which would otherwise loop forever.
    if (error.code != ENOENT || same_path(parent, p)) return std::unexpected(error);
    p = parent;
  }
}

}  // namespace

std::expected<bool, OsError> same_file_system(const std::filesystem::path& a,
                                              const std::filesystem::path& b) {
  // An error on `a` is returned before `b` is examined at all.
  auto first = device_where_created(a);
  if (!first) return std::unexpected(first.error());
  auto second = device_where_created(b);
  if (!second) return std::unexpected(second.error());
  return *first == *second;
}

}  // namespace pellucor::platform
