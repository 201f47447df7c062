// The offline snapshot behind `archive-backup` and `archive-restore`: a validated copy of an
// archive database into a new file.
//
// The copy goes into a hidden temporary file beside the destination, is validated there and
// synced, and is then moved into place without replacing anything; any failure deletes the
// temporary file, so the destination either is the complete, checked copy or does not exist.
// SQLite's side files of the source stay as they were; beside the destination, a log or journal
// with content refuses the copy, and empty ones (a closed database's leftovers) make way for it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/read_models.hpp"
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

// True when the schema holds a trigger or view that none of `models` creates: such an object
// would run foreign code on every later write. Shared with the online restore, which refuses
// such a file with `kSnapshotUnsupportedSchema` too.
[[nodiscard]] SqliteResult<bool> has_foreign_schema_objects(Connection& connection,
                                                            const ReadModels& models);

// The error is the display text: one of the texts above, SQLite's or the file system's message.
// `models` are the read models of the service that opens the archive (their triggers and views
// are the only ones a snapshot may hold).
[[nodiscard]] std::expected<void, std::string> snapshot_archive(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    const ReadModels& models);

}  // namespace pellucor::archive
