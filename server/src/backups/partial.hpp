// The hidden partial file a backup is written into before it gets its final name: its name,
// the claim a run holds on it for its whole life, and the sweep of partial files that no run
// holds any more (a run killed outright, or ended by a power loss, leaves its partial file, as
// large as the archive, where no listing shows it).
//
// The claim is an open-file-description lock on one byte far past any database's end: SQLite's
// own locks on the same file are record locks on bytes near 1 GiB, which this byte never
// overlaps, so the claim neither blocks SQLite nor is dropped when SQLite closes its descriptor.
// Another service whose backup folder is the same folder sees the claim too.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace pellucor::backups {

inline constexpr std::string_view kPartialPrefix = ".";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr off_t kPartialClaimOffset = off_t{1} << 62;

// ".{name}.partial" for the backup file name `name`.
[[nodiscard]] std::string partial_file_name(std::string_view backup_name);

// The partial file name that `name` belongs to when it is one this service makes: exactly
// ".pellucor-{milliseconds}-{16 lower-case hex digits}.sqlite3.partial", alone or followed by
// the "-journal", "-wal" or "-shm" of the SQLite files beside it. Any other name: nullopt.
[[nodiscard]] std::optional<std::string> own_partial_file_name(std::string_view name);

// A new partial file (created exclusively, 0600, flushed with its folder), claimed before any
// other process can see it unclaimed. The claim ends when the object goes; it must outlive every
// SQLite connection to the file, whose locks the closing of any descriptor of the file would
// otherwise drop.
class PartialFile {
 public:
  [[nodiscard]] static std::expected<PartialFile, platform::OsError> create(
      const std::filesystem::path& path);

 private:
  explicit PartialFile(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Removes every partial file of this service's naming in `folder` that no run claims, with the
// SQLite files beside it. Nothing else is touched; a folder that cannot be read is left as it is.
void remove_unclaimed_partial_files(const std::filesystem::path& folder);

}  // namespace pellucor::backups
