// The backup and the restore on the live archive connection (see run.hpp).
#include "backups/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "archive/schema.hpp"
#include "archive/sqlite.hpp"
#include "archive/time_ids.hpp"
#include "backups/folder.hpp"
#include "explorer/indexing.hpp"
#include "explorer/schema.hpp"
#include "library/cache.hpp"
#include "library/schema.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace pellucor::backups {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNameRandomBytes = 8;
constexpr std::string_view kRollbackJournal =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;";

// The cache stamps that the live archive has handed out so far. The restored file carries its
// own, older ones: raised by one they could equal a stamp already given out for other content.
struct CacheStamps {
  std::optional<std::int64_t> library_revision;
  std::optional<std::int64_t> explorer_generation;
};

CacheStamps read_cache_stamps(archive::Connection& live) {
  return CacheStamps{library::read_cache_revision(live), explorer::read_generation(live)};
}

// Opens the file for writing and flushes it to disk.
bool sync_file(const fs::path& path) {
  const int fd = platform::open_descriptor(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return (::close(fd) == 0) && synced;
}

// Removes a run's partial file, and the rollback journal of an interrupted first write beside
// it, unless the run gave the file its final name: whatever way the run ends, an error or an
// exception that the runner reports as a failed job (memory running out in the copy), the file
// as large as the archive goes with it rather than waiting for the next backup's sweep.
class PartialRemoval {
 public:
  explicit PartialRemoval(const fs::path& partial)
      : partial_(partial), journal_(archive::side_file(partial, archive::kJournalSuffix)) {}
  PartialRemoval(const PartialRemoval&) = delete;
  PartialRemoval& operator=(const PartialRemoval&) = delete;
  ~PartialRemoval() {
    if (renamed_) return;
    try {
      (void)platform::remove_file(partial_);
      (void)platform::remove_file(journal_);
    } catch (...) {
      // Memory ran out again while the files were removed: the next backup's sweep removes them.
    }
  }

  void renamed() { renamed_ = true; }

 private:
  fs::path partial_;
  fs::path journal_;
  bool renamed_ = false;
};

// Steps 3 to 10 of a backup; the caller's PartialRemoval removes the partial file when they fail.
std::expected<void, archive::ArchiveError> write_backup(archive::Connection& live,
                                                        const BackupState& state,
                                                        const fs::path& partial,
                                                        const fs::path& final_path,
                                                        const StopCheck& stopping) {
  {
    auto copy = archive::Connection::open(partial, archive::OpenMode::read_write);
    if (!copy) return archive::archive_failure(copy);
    if (auto copied = copy_database(live, *copy, state, stopping); !copied) {
      return std::unexpected(copied.error());
    }
    if (!copy->execute(kRollbackJournal)) return archive::archive_failure(copy->last_error());
    set_phase(state, kPhaseValidating);
    if (auto valid = validate_backup_database(*copy, stopping); !valid) {
      return std::unexpected(valid.error());
    }
  }
  if (!sync_file(partial)) return std::unexpected(backup_failed(kCannotUseFolder));
  if (!platform::rename_replace(partial, final_path)) {
    return std::unexpected(backup_failed(kCannotUseFolder));
  }
  return {};
}

std::expected<std::string, archive::ArchiveError> run_backup(archive::Connection& live,
                                                             const BackupState& state,
                                                             const fs::path& folder,
                                                             const StopCheck& stopping) {
  const auto made = new_backup_name();
  if (!made) return std::unexpected(backup_failed(kCannotCreateBackupFile));
  const std::string& name = *made;
  // The backup permit keeps every other run of this service away, so only a run of another
  // service sharing the folder can still claim one of these.
  remove_unclaimed_partial_files(folder);
  const fs::path partial = folder / partial_file_name(name);
  // Held until the partial file is renamed or removed, after its SQLite connection is closed.
  auto claimed = PartialFile::create(partial);
  if (!claimed) return std::unexpected(backup_failed(kCannotCreateBackupFile));
  // Made after the claim, so the files go while the claim still holds them.
  PartialRemoval removal(partial);
  auto written = write_backup(live, state, partial, folder / name, stopping);
  if (!written) return std::unexpected(written.error());
  removal.renamed();
  return name;
}

std::expected<std::string, archive::ArchiveError> run_restore(archive::Connection& live,
                                                              const BackupState& state,
                                                              const Request& request,
                                                              const fs::path& folder,
                                                              const StopCheck& stopping) {
  // Whatever is copied into a file that is gone would be lost with the connection.
  if (live.file_has_moved()) return std::unexpected(archive::archive_file_moved());
  auto has_content = archive::archive_has_games_or_collections(live);
  if (!has_content) return std::unexpected(has_content.error());
  if (*has_content) return std::unexpected(backup_failed(kRestoreNeedsEmpty));

  const fs::path path = folder / request.file;
  auto status = platform::status_no_follow(path);
  if (!status) return std::unexpected(backup_failed(kCannotUseFolder));
  if (status->kind != platform::EntryKind::regular) {
    return std::unexpected(backup_failed(kChooseRegularFile));
  }
  auto canonical = platform::canonical_path(path);
  if (!canonical) return std::unexpected(backup_failed(kCannotUseFolder));
  if (!canonical->has_parent_path() || canonical->parent_path() != folder) {
    return std::unexpected(backup_failed(kChooseRegularFile));
  }
  // The canonical path, opened without following a link: a link swapped in after the test above
  // is refused rather than read.
  auto source = archive::Connection::open(*canonical, archive::OpenMode::read_only_no_follow);
  if (!source) return archive::archive_failure(source);
  set_phase(state, kPhaseValidating);
  if (auto valid = validate_backup_database(*source, stopping); !valid) {
    return std::unexpected(valid.error());
  }
  const CacheStamps before = read_cache_stamps(live);
  if (auto copied = copy_database(*source, live, state, stopping); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto library = library::ensure_library_schema(live); !library) {
    return std::unexpected(library.error());
  }
  if (auto invalidated = library::invalidate_query_cache(live); !invalidated) {
    return std::unexpected(invalidated.error());
  }
  // Browsers keep library facets per revision: the restored archive answers under a revision
  // that none of them has seen, even when the file's is older than the emptied archive's.
  if (before.library_revision &&
      !library::raise_cache_revision_past(live, *before.library_revision)) {
    return archive::archive_failure(live.last_error());
  }
  // The explorer keeps answers per generation; the copy replaced the database without raising
  // it. A file without the explorer's tables has no answers to keep apart.
  if (explorer::bump_explorer_generation(live) && before.explorer_generation) {
    (void)explorer::raise_generation_past(live, *before.explorer_generation);
  }
  return request.file;
}

}  // namespace

std::optional<std::string> new_backup_name() {
  auto bytes = platform::random_bytes(kNameRandomBytes);
  if (!bytes) return std::nullopt;
  const std::string hex = platform::to_lower_hex(*bytes);
  return std::string(kBackupNamePrefix) + std::to_string(archive::unix_time_ms()) + "-" + hex +
         std::string(kBackupNameSuffix);
}

std::expected<std::string, archive::ArchiveError> run_backup_or_restore(archive::Connection& live,
                                                                        const BackupState& state,
                                                                        const Request& request,
                                                                        const StopCheck& stopping) {
  auto folder = ensure_backup_folder(state);
  if (!folder) return std::unexpected(folder.error());
  if (request.action == kActionRestore) return run_restore(live, state, request, *folder, stopping);
  return run_backup(live, state, *folder, stopping);
}

}  // namespace pellucor::backups
