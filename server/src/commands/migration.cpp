// Archive-layout migration: journal, database checks, move and configuration rewrite.
//
// The journal records which configuration the migration started from, so that every state left
// by an interruption is recognised at the next start:
//   journal + legacy database            -> prove, move, rewrite, drop the journal
//   journal + archive-folder database    -> rewrite, drop the journal
//   journal + rewritten configuration    -> drop the journal
// A configuration edited in between is refused rather than guessed at.
#include "commands/migration.hpp"

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "archive/sqlite.hpp"
#include "host/config.hpp"
#include "host/data_directory.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/sha256.hpp"

namespace pellucor::commands {
namespace {

namespace fs = std::filesystem;
using host::DataDirectoryLock;
using host::kCannotCreate;
using host::kCannotMove;
using host::kCannotRemove;
using host::kCannotReplace;
using host::path_failure;

// Side files of the legacy database. Any of them still present after our own connection has closed
// counts as another client.
constexpr std::string_view kSideFileSuffixes[] = {archive::kWalSuffix, archive::kShmSuffix,
                                                  archive::kJournalSuffix};
// A journal larger than this is refused as invalid rather than read.
constexpr std::uint64_t kMaxJournalBytes = 65536;
constexpr int kJournalVersion = 1;

constexpr std::string_view kJournalSymlinkMessage = "Archive migration journal cannot be a symlink";
constexpr std::string_view kInvalidJournalMessage = "Invalid archive migration journal";
constexpr std::string_view kJournalMismatchMessage =
    "Archive migration journal does not match this configuration";
constexpr std::string_view kConfigChangedMessage =
    "Configuration changed during archive migration; both archive locations have been preserved";
constexpr std::string_view kDatabaseSymlinkMessage =
    "Archive migration does not follow database symlinks";
constexpr std::string_view kBothDatabasesMessage =
    "Both legacy and archive-folder databases exist; neither was overwritten";
constexpr std::string_view kIntegrityFailedMessage =
    "Archive integrity check failed; database was not moved";
constexpr std::string_view kDatabaseBusyMessage =
    "Close other archive database clients before migrating";
constexpr std::string_view kArchiveFolderExistsMessage =
    "Archive-folder database already exists; legacy configuration was not changed";

using Failure = std::unexpected<std::string>;

Failure fail(std::string_view message) { return Failure(std::string(message)); }
Failure fail(const platform::OsError& error) { return Failure(error.message); }
// A failure to change an entry names it (see `path_failure`).
Failure fail(std::string_view action, const fs::path& path, const platform::OsError& error) {
  return Failure(path_failure(action, path, error));
}

// Links, FIFOs, sockets and devices: never read, moved or written through.
bool is_link_or_special(const fs::path& p) {
  auto status = platform::status_no_follow(p);
  return status && (status->kind == platform::EntryKind::symlink ||
                    status->kind == platform::EntryKind::other);
}

// The path as Unicode text; the journal holds it this way and compares with it this way.
std::string path_text(const fs::path& p) { return json::replace_invalid_utf8(p.native()); }

// The legacy database must pass a quick check and have no other client: a checkpoint that
// reports busy, or a side file still present after our own connection closed, means someone
// else has it open, and moving it under them would split their writes from the file.
std::expected<void, std::string> prove_sound_and_idle(const fs::path& legacy) {
  {
    // Opened without following links, so a symlinked database is not opened through the link.
    auto db = archive::Connection::open(legacy, archive::OpenMode::read_write_no_follow);
    if (!db) return Failure(std::move(db.error().message));
    auto check = db->query_text("PRAGMA quick_check");
    if (!check) return Failure(std::move(check.error().message));
    // A sound database answers "ok". A missing value becomes "" through value_or and counts as a
    // failure.
    if (check->value_or("") != "ok") return fail(kIntegrityFailedMessage);
    // The first value of the checkpoint result is SQLite's busy flag. Anything but "0" means
    // another connection held the checkpoint back.
    auto busy = db->query_text("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy) return Failure(std::move(busy.error().message));
    if (busy->value_or("") != "0") return fail(kDatabaseBusyMessage);
  }
  // Checked only after the block above has closed our connection, because our own open connection
  // can keep these files in place.
  for (const std::string_view suffix : kSideFileSuffixes) {
    fs::path side = legacy;
    side += suffix;
    if (platform::entry_exists(side)) return fail(kDatabaseBusyMessage);
  }
  return {};
}

// Records the configuration path and the SHA-256 of its bytes. The next start compares both to
// recognise the same configuration.
std::string journal_text(const fs::path& config_path, const std::string& digest) {
  json::JsonWriter writer;
  writer.begin_object()
      .key("config")
      .string(path_text(config_path))
      .key("config_sha256")
      .string(digest)
      .key("version")
      .integer(kJournalVersion)
      .end_object();
  return writer.take();
}

bool is_integer_one(const nlohmann::json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() == kJournalVersion;
}

}  // namespace

// "archive.sqlite3", "./archive.sqlite3" and an absolute path into the data directory all count.
// The parent is canonicalised, so a ".." path that leads back also counts. A parent that cannot be
// resolved gives false.
bool is_legacy_archive_path(const DataDirectoryLock& lock, std::string_view archive) {
  const fs::path joined = lock.path / fs::path(archive);
  if (joined.filename() != host::kArchiveDatabaseName) return false;
  auto parent = platform::canonical_path(joined.parent_path());
  return parent && platform::same_path(*parent, lock.path);
}

std::expected<void, std::string> migrate_archive_layout(const DataDirectoryLock& lock,
                                                        const fs::path& config_path) {
  // The configuration must load before any folder is created, so a broken file fails with nothing
  // made.
  if (auto loaded = host::load_configuration(config_path); !loaded) return Failure(loaded.error());
  if (auto folders = host::create_data_folders(lock); !folders) return folders;

  auto bytes = platform::read_file(config_path);
  if (!bytes) return fail(bytes.error());
  auto document = host::read_config_document(*bytes);
  if (!document) return Failure(std::move(document.error()));
  if (!document->is_object()) return fail(host::kInvalidConfigJsonMessage);
  // The digest covers the raw bytes, so any edit, even to whitespace, makes a resumed run refuse.
  const std::string digest = text::sha256_hex(*bytes);

  const std::string new_reference = host::default_archive_path().generic_string();
  bool legacy_reference = false;
  bool new_layout_reference = false;
  // A missing "archive" key means the legacy default. A value that is not a string is neither
  // legacy nor current, so without a journal nothing is done.
  if (auto archive = document->find("archive"); archive == document->end()) {
    legacy_reference = true;
  } else if (archive->is_string()) {
    const std::string& text = archive->get_ref<const std::string&>();
    legacy_reference = is_legacy_archive_path(lock, text);
    new_layout_reference = text == new_reference;
  }

  const fs::path legacy = lock.path / host::kArchiveDatabaseName;
  const fs::path moved = lock.path / new_reference;
  const fs::path journal = lock.path / kMigrationJournalName;

  // Tested first, because the existence and status checks below follow links.
  if (is_link_or_special(journal)) return fail(kJournalSymlinkMessage);
  bool journal_exists = platform::exists_following(journal);
  if (journal_exists) {
    auto status = platform::status_follow(journal);
    if (!status) return fail(status.error());
    // The size is checked before reading, and the read is bounded too. EFBIG from the read, for a
    // journal that grew in between, is also reported as invalid.
    if (status->size > kMaxJournalBytes) return fail(kInvalidJournalMessage);
    auto journal_bytes = platform::read_file(journal, kMaxJournalBytes);
    if (!journal_bytes) {
      if (journal_bytes.error().code == EFBIG) return fail(kInvalidJournalMessage);
      return fail(journal_bytes.error());
    }
    auto recorded = json::read_json(*journal_bytes);
    if (!recorded) return Failure(recorded.error().message);
    const auto version = recorded->is_object() ? recorded->find("version") : recorded->end();
    const auto config = recorded->is_object() ? recorded->find("config") : recorded->end();
    // The journal must be an object with version 1 whose "config" equals this configuration's path
    // text. Anything else is treated as a journal of another configuration.
    if (version == recorded->end() || !is_integer_one(*version) || config == recorded->end() ||
        !config->is_string() || config->get_ref<const std::string&>() != path_text(config_path)) {
      return fail(kJournalMismatchMessage);
    }
    // The last row of the journal table: the configuration is already rewritten, the moved
    // database exists and no legacy file is left. Only the journal removal remains.
    if (new_layout_reference && platform::is_real_file(moved)) {
      if (!platform::entry_exists(legacy)) {
        if (auto removed = platform::remove_file(journal); !removed) {
          return fail(kCannotRemove, journal, removed.error());
        }
        return {};
      }
    }
    const auto recorded_digest = recorded->find("config_sha256");
    // Every other journal state needs the configuration still legacy and byte-identical to the one
    // recorded.
    if (!legacy_reference || recorded_digest == recorded->end() || !recorded_digest->is_string() ||
        recorded_digest->get_ref<const std::string&>() != digest) {
      return fail(kConfigChangedMessage);
    }
  } else if (!legacy_reference) {
    return {};
  }

  // A link or special entry at either end is refused before any existence test.
  if (is_link_or_special(legacy) || is_link_or_special(moved)) {
    return fail(kDatabaseSymlinkMessage);
  }
  const bool legacy_exists = platform::entry_exists(legacy);
  const bool moved_exists = platform::entry_exists(moved);
  // Both present: neither is overwritten nor chosen.
  if (legacy_exists && moved_exists) return fail(kBothDatabasesMessage);
  if (legacy_exists) {
    if (auto idle = prove_sound_and_idle(legacy); !idle) return idle;
  } else if (moved_exists && !journal_exists) {
    return fail(kArchiveFolderExistsMessage);
  }

  // The journal is written and synced before the rename, so an interruption after the move is
  // recognised at the next start. A resumed run keeps its existing journal.
  if (legacy_exists && !journal_exists) {
    if (auto written = platform::write_new_file_synced(journal, journal_text(config_path, digest));
        !written) {
      // EEXIST means the file is not ours, so it is kept. Any other failure removes the partial
      // journal.
      if (written.error().code != EEXIST) (void)platform::remove_file(journal);
      return fail(kCannotCreate, journal, written.error());
    }
  }
  // Never over an existing file, even one that appeared since the test above.
  if (legacy_exists) {
    if (auto renamed = platform::rename_no_replace(legacy, moved); !renamed) {
      return fail(kCannotMove, legacy, renamed.error());
    }
  }

  (*document)["archive"] = new_reference;
  // A fresh credential serves as a random suffix, so the temporary name does not meet an existing
  // file.
  auto suffix = host::generate_owner_credential();
  if (!suffix) return Failure(suffix.error());
  const fs::path temporary = lock.path / (std::string(kTemporaryConfigPrefix) + *suffix);
  if (auto written = platform::write_new_file_synced(
          temporary, json::write_json(*document, json::Layout::pretty));
      !written) {
    if (written.error().code != EEXIST) (void)platform::remove_file(temporary);
    return fail(kCannotCreate, temporary, written.error());
  }
  // The new text is written complete and synced, then renamed over the configuration. The file
  // therefore holds either the old text or the new one.
  if (auto renamed = platform::rename_replace(temporary, config_path); !renamed) {
    (void)platform::remove_file(temporary);
    return fail(kCannotReplace, config_path, renamed.error());
  }

  // When the legacy reference pointed at no database, no journal was written and only the
  // configuration was rewritten.
  if (platform::entry_exists(journal)) {
    if (auto removed = platform::remove_file(journal); !removed) {
      return fail(kCannotRemove, journal, removed.error());
    }
  }
  return {};
}

std::expected<bool, std::string> ensure_initialized_and_migrated(
    const host::DataDirectoryLock& lock, bool docker) {
  // An error, or true for a directory that was just made, is returned unchanged without migrating.
  auto initialized = host::ensure_initialized(lock, docker);
  if (!initialized || *initialized) return initialized;
  if (auto migrated = migrate_archive_layout(lock, lock.path / host::kConfigFileName); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  return false;
}

}  // namespace pellucor::commands
