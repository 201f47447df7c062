// The file-system facilities of the service on Linux: entry kinds examined without following
// links, canonical paths, whole-file reads, directory listings, protected folders (0700, owned
// by the current user), the create-new-and-flush writer and the two renames, each followed by a
// sync of the parent folder so that a completed call survives a power loss.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace pellucor::platform {

// What an entry is. Links of any kind are `symlink`; FIFOs, sockets and devices are `other`,
// which callers refuse like a link.
enum class EntryKind { regular, directory, symlink, other };

struct EntryStatus {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits only
  uid_t owner = 0;
};

// Which file an entry is. Two equal identities are the same file as long as one of them is held
// open: an inode number is given to another file only once its own file is gone.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// fstat of an open descriptor; lstat of a path (a link is the link's own file).
[[nodiscard]] std::expected<FileIdentity, OsError> identity_of_descriptor(int fd);
[[nodiscard]] std::expected<FileIdentity, OsError> identity_no_follow(
    const std::filesystem::path& p);

// lstat: the entry itself, never what a link points at.
[[nodiscard]] std::expected<EntryStatus, OsError> status_no_follow(const std::filesystem::path& p);
// stat: follows links.
[[nodiscard]] std::expected<EntryStatus, OsError> status_follow(const std::filesystem::path& p);

// lstat succeeds: an entry of any kind, a dangling link included.
[[nodiscard]] bool entry_exists(const std::filesystem::path& p);
// stat succeeds: the entry exists after following links.
[[nodiscard]] bool exists_following(const std::filesystem::path& p);
// The entry itself is a link; false when it is missing or cannot be examined.
[[nodiscard]] bool is_symlink(const std::filesystem::path& p);
// The entry itself (no link followed) is a regular file / a directory.
[[nodiscard]] bool is_real_file(const std::filesystem::path& p);
[[nodiscard]] bool is_real_directory(const std::filesystem::path& p);

// realpath(3): absolute, every link resolved, the entry must exist.
[[nodiscard]] std::expected<std::filesystem::path, OsError> canonical_path(
    const std::filesystem::path& p);
// Compares two paths component by component (so "a//b" and "a/b" are the same path);
// no file-system access.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Reads a whole regular file (links followed). Anything else fails at once, without waiting for
// a writer or a device: EISDIR for a folder, EINVAL for a FIFO, socket or device. With
// `max_bytes`, a longer file fails with EFBIG before its content is read.
[[nodiscard]] std::expected<std::string, OsError> read_file(const std::filesystem::path& p,
                                                            std::uint64_t max_bytes = UINT64_MAX);

// The names in a folder, without "." and "..", in no particular order. With `max_names`, the
// reading stops once it holds that many: a caller that refuses a larger folder asks for one more
// than it accepts, and a huge folder is never read whole.
[[nodiscard]] std::expected<std::vector<std::string>, OsError> list_directory(
    const std::filesystem::path& p, std::size_t max_names = SIZE_MAX);

// Creates the folder with mode 0700 and any missing parents (parents with the process umask).
// An existing folder is fine. Does not change the mode of an existing folder.
[[nodiscard]] std::expected<void, OsError> create_directories(const std::filesystem::path& p);
// Creates one folder (its parent must exist) and sets `mode` on it, so the umask does not narrow
// it. An existing real folder is fine and keeps its mode; anything else in the way (a link, a
// file) fails with EEXIST and is never followed or replaced.
[[nodiscard]] std::expected<void, OsError> create_real_directory(const std::filesystem::path& p,
                                                                 mode_t mode);
// Makes a folder private to the current user: refuses a folder owned by someone else, then
// sets its mode to 0700. The folder is opened with O_NOFOLLOW|O_DIRECTORY, so a link is refused
// rather than followed.
enum class ProtectStep {
  examine,   // the folder could not be opened or examined
  owner,     // the folder belongs to another user (error EPERM)
  restrict,  // fchmod failed
};
struct ProtectError {
  ProtectStep step = ProtectStep::examine;
  OsError error;
};
[[nodiscard]] std::expected<void, ProtectError> protect_directory(const std::filesystem::path& p);

// Creates `p`, which must not exist as any kind of entry (EEXIST otherwise, a link included),
// with mode 0600; writes all bytes, fsyncs, closes and fsyncs the parent folder. On failure a
// file this call created is left in place: the caller decides whether to remove it.
[[nodiscard]] std::expected<void, OsError> write_new_file_synced(const std::filesystem::path& p,
                                                                 std::string_view bytes);

// rename(2) over an existing target, then fsync of the target's parent folder.
[[nodiscard]] std::expected<void, OsError> rename_replace(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);
// renameat2(RENAME_NOREPLACE): fails with EEXIST when `to` exists in any form; then fsync of
// the parent folders.
[[nodiscard]] std::expected<void, OsError> rename_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// unlink(2) of a file or link (not a folder), then fsync of the parent folder.
[[nodiscard]] std::expected<void, OsError> remove_file(const std::filesystem::path& p);

// fsync of the folder that holds `p` ("." for a bare name).
[[nodiscard]] std::expected<void, OsError> sync_parent_directory(const std::filesystem::path& p);

// Bytes that an unprivileged writer may still use on the file system holding `p` (statvfs: the
// blocks free to non-root users, so the root's own reserve never counts as room).
[[nodiscard]] std::expected<std::uint64_t, OsError> free_disk_space(const std::filesystem::path& p);

// Whether `a` and `b` lie on one file system, links followed. A missing path counts by its
// nearest existing parent folder: that is where it would be created.
[[nodiscard]] std::expected<bool, OsError> same_file_system(const std::filesystem::path& a,
                                                            const std::filesystem::path& b);

}  // namespace pellucor::platform
