// The import's own low-level file operations on Linux, beyond platform/files.hpp: entry stamps
// (kind, size and last-write time, with and without following links), a bounded read that
// refuses anything but a regular file on the opened descriptor and never blocks on a FIFO, the
// writer test through a read lease, and folder creation and removal followed by a sync of the
// parent folder so that they survive a power cut.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace pellucor::import {

struct EntryStamp {
  platform::EntryKind kind = platform::EntryKind::other;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // compared only for equality
};

[[nodiscard]] std::expected<EntryStamp, platform::OsError> stamp_no_follow(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<EntryStamp, platform::OsError> stamp_follow(
    const std::filesystem::path& path);

enum class ReadFailure { os, not_regular, too_large };
struct ReadError {
  ReadFailure kind = ReadFailure::os;
  platform::OsError error;
};
// Opens without following a link and without blocking (a FIFO cannot hang the caller), checks
// on the descriptor that it is a regular file that no other program holds open for writing
// (where leases are available), then reads at most `limit` bytes: a larger file, or one that
// grows past the limit while it is read, is `too_large`.
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file_limited(
    const std::filesystem::path& path, std::uint64_t limit);

enum class WriterCheck { no_writer, writer, unknown };
// Whether another program holds the regular file open for writing, tested with a read lease
// taken and released at once. `unknown` when leases cannot tell: the file belongs to another
// account (EACCES), the file system has no leases (EINVAL: network and FUSE file systems), or no
// lease is left (ENOLCK). A file that cannot be opened, or is not a regular file, is an error.
[[nodiscard]] std::expected<WriterCheck, platform::OsError> has_open_writer(
    const std::filesystem::path& path);
// The writer test as the claim calls it; tests pass their own.
using WriterProbe =
    std::function<std::expected<WriterCheck, platform::OsError>(const std::filesystem::path&)>;

// mkdir(mode 0700) of one folder (parents must exist), then a sync of the parent folder.
[[nodiscard]] std::expected<void, platform::OsError> make_directory_synced(
    const std::filesystem::path& path);
// rmdir of an empty folder, then a sync of the parent folder.
[[nodiscard]] std::expected<void, platform::OsError> remove_directory_synced(
    const std::filesystem::path& path);
// chmod 0600 of a file, without following a link.
[[nodiscard]] std::expected<void, platform::OsError> make_private_file(
    const std::filesystem::path& path);

}  // namespace pellucor::import
