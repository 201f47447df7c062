// The offline snapshot behind `archive-backup` and `archive-restore`: a validated copy of an
// archive database into a new file.
//
// The copy goes into a hidden temporary file beside the destination, is validated there and
// synced, and is then moved into place without replacing anything; any failure deletes the
// temporary file, so the destination either is the complete, checked copy or does not exist.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::string_view kSnapshotPathsRefused =
    "Snapshot requires a real source and a new destination file";
inline constexpr std::string_view kSnapshotUnsupportedSchema =
    "Unsupported archive snapshot schema; no changes made";
inline constexpr std::string_view kSnapshotIntegrityFailed =
    "Archive snapshot failed integrity validation";
inline constexpr std::string_view kSnapshotForeignKeys =
    "Archive snapshot has invalid collection references";

// True when the schema holds a trigger or view that the archive's own schema steps do not
// create: such an object would run foreign code on every later write. Shared with the online
// restore, which refuses such a file with `kSnapshotUnsupportedSchema` too.
[[nodiscard]] SqliteResult<bool> has_foreign_schema_objects(Connection& connection);

// The error is the display text: one of the texts above, SQLite's or the file system's message.
[[nodiscard]] std::expected<void, std::string> snapshot_archive(
    const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace pellucor::archive
