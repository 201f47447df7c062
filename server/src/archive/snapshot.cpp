// The offline snapshot (see snapshot.hpp).
#include "archive/snapshot.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "archive/copy.hpp"
#include "archive/handle.hpp"
#include "archive/schema.hpp"
#include "archive/sqlite.hpp"
#include "errors/failure.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace pellucor::archive {

namespace {

constexpr std::string_view kListTriggersAndViews =
    "SELECT name FROM sqlite_master WHERE type IN ('trigger','view')";
constexpr std::array<std::string_view, 3> kSideFileSuffixes{kWalSuffix, kShmSuffix, kJournalSuffix};
constexpr std::size_t kTemporaryIdBytes = 16;

bool is_link_or_special(const std::filesystem::path& path) {
  auto status = platform::status_no_follow(path);
  return status && (status->kind == platform::EntryKind::symlink ||
                    status->kind == platform::EntryKind::other);
}

// A write-ahead log or rollback journal with content beside the destination would be taken by
// SQLite as part of the new database: a log left by a crash holds the last commits of the
// database that was moved away. Empty ones, and the log's index, hold nothing of any database
// (a closed database leaves them so); they are removed before the copy moves into place. Links
// and anything but a file under these names are refused like content.
bool has_side_content(const std::filesystem::path& path) {
  return std::any_of(kSideFileSuffixes.begin(), kSideFileSuffixes.end(),
                     [&](std::string_view suffix) {
                       auto status = platform::status_no_follow(side_file(path, suffix));
                       if (!status) return false;
                       if (status->kind != platform::EntryKind::regular) return true;
                       return suffix != kShmSuffix && status->size != 0;
                     });
}

// Checks that a database is a sound archive: schema version, integrity, references, the
// core columns, and no trigger or view that the archive's own schema steps do not create.
std::expected<void, std::string> validate(Connection& connection, const ReadModels& models) {
  auto stored = connection.query_int(kReadUserVersion);
  if (!stored) return std::unexpected(stored.error().message);
  if (*stored < 1 || *stored > kArchiveSchemaVersion)
    return errors::fail(kSnapshotUnsupportedSchema);
  const auto version = static_cast<std::uint32_t>(*stored);

  auto integrity = integrity_check(connection);
  if (!integrity) return std::unexpected(connection.last_error().message);
  if (*integrity != kIntegrityOk) return errors::fail(kSnapshotIntegrityFailed);

  {
    auto check = connection.prepare(kForeignKeyCheck);
    if (!check) return std::unexpected(check.error().message);
    auto row = check->step();
    if (!row) return std::unexpected(row.error().message);
    if (*row) return errors::fail(kSnapshotForeignKeys);
  }

  std::vector<std::string_view> probes{kProbeGames, kProbeCollections};
  if (version >= 2) probes.push_back(kProbeMemberships);
  if (version >= 3) probes.push_back(kProbeAnalysisRuns);
  for (std::string_view probe : probes) {
    if (auto prepared = connection.prepare(probe); !prepared) {
      return std::unexpected(prepared.error().message);
    }
  }

  auto foreign = has_foreign_schema_objects(connection, models);
  if (!foreign) return std::unexpected(foreign.error().message);
  if (*foreign) return errors::fail(kSnapshotUnsupportedSchema);
  return {};
}

void remove_with_side_files(const std::filesystem::path& path) {
  (void)platform::remove_file(path);
  for (std::string_view suffix : kSideFileSuffixes)
    (void)platform::remove_file(side_file(path, suffix));
}

}  // namespace

SqliteResult<bool> has_foreign_schema_objects(Connection& connection, const ReadModels& models) {
  const auto known = read_model_objects(models);
  auto objects = connection.prepare(kListTriggersAndViews);
  if (!objects) return std::unexpected(objects.error());
  while (true) {
    auto row = objects->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    if (std::find(known.begin(), known.end(), objects->column_text(0)) == known.end()) return true;
  }
}

std::expected<void, std::string> snapshot_archive(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination,
                                                  const ReadModels& models) {
  if (is_link_or_special(source)) return errors::fail(kSnapshotPathsRefused);
  if (platform::exists_following(destination) || platform::entry_exists(destination) ||
      has_side_content(destination)) {
    return errors::fail(kSnapshotPathsRefused);
  }

  // Both ends are offline (the command holds the data directory's lock; a restore's source is
  // the user's backup file), so the source is read as its only reader and keeps no log or index
  // that the read made: an archive left with them could not be restored into after only its
  // database was moved away.
  auto opened = Connection::open(source, OpenMode::read_only_alone);
  if (!opened) return std::unexpected(opened.error().message);
  Connection connection = std::move(*opened);
  if (auto defensive = connection.set_defensive(); !defensive) {
    return std::unexpected(defensive.error().message);
  }
  if (auto valid = validate(connection, models); !valid) return valid;

  auto bytes = platform::random_bytes(kTemporaryIdBytes);
  if (!bytes) return std::unexpected(bytes.error().message);
  std::filesystem::path folder = destination.parent_path();
  const auto temporary =
      folder / ("." + destination.filename().string() + ".tmp-" + platform::to_lower_hex(*bytes));

  if (auto copied = copy_database_to_new_file(connection, temporary); !copied) return copied;
  auto checked = [&]() -> std::expected<void, std::string> {
    auto copy = Connection::open(temporary, OpenMode::read_write);
    if (!copy) return std::unexpected(copy.error().message);
    return validate(*copy, models);
  }();
  if (!checked) {
    remove_with_side_files(temporary);
    return checked;
  }
  // The validation's connection is closed, so its log and shared-memory files are gone; any
  // left behind would not match the final name anyway.
  for (std::string_view suffix : kSideFileSuffixes) {
    (void)platform::remove_file(side_file(temporary, suffix));
  }
  if (has_side_content(destination)) {
    remove_with_side_files(temporary);
    return errors::fail(kSnapshotPathsRefused);
  }
  for (std::string_view suffix : kSideFileSuffixes) {
    (void)platform::remove_file(side_file(destination, suffix));
  }
  if (auto moved = platform::rename_no_replace(temporary, destination); !moved) {
    remove_with_side_files(temporary);
    if (moved.error().code == EEXIST) return errors::fail(kSnapshotPathsRefused);
    return std::unexpected(moved.error().message);
  }
  return {};
}

}  // namespace pellucor::archive
