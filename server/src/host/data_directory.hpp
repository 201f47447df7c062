// The data directory: its exclusive lock, its first-use initialisation (private folders,
// `owner-token`, `config.json`) and the owner-credential rotation.
//
// On Linux a "protected" folder is mode 0700 and owned by the current user; the credential,
// `config.json` and every temporary credential or configuration file are created 0600.
// The credential text never appears in an error or event: callers may print any failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace pellucor::host {

inline constexpr std::string_view kLockFileName = "ostrabine.lock";
inline constexpr std::string_view kOwnerTokenFileName = "owner-token";
inline constexpr std::string_view kTemporaryCredentialPrefix = ".owner-token-";
// The folders of a data directory: the modules that work in one (the engine registry and
// downloads, the archive and its backups, the automatic import, the desktop shell's commands, the
// update helper's checks) take their names from here.
inline constexpr std::string_view kEnginesFolder = "engines";
// When set, names the engines folder in place of the configuration's: for the engine registry and
// downloads and for the tray's command that opens the folder.
inline constexpr std::string_view kEngineDirectoryVariable = "PELLUCOR_ENGINE_DIRECTORY";
inline constexpr std::string_view kArchiveFolder = "archive";
inline constexpr std::string_view kImportFolder = "Import";
inline constexpr std::string_view kReportsFolder = "Reports";
// Made by the automatic import when it starts: its jobs in progress, and the sources it could not
// import.
inline constexpr std::string_view kProcessingFolder = ".processing";
inline constexpr std::string_view kFailedFolder = "Failed";
// The backup folder beside the archive database, wherever that is (by default inside the
// `archive` folder), unless the configuration names another.
inline constexpr std::string_view kBackupsFolder = "backups";
// The archive's database, by default in the `archive` folder (`default_archive_path`); a data
// directory of the older layout has it at the top.
inline constexpr std::string_view kArchiveDatabaseName = "archive.sqlite3";
// The outcome of the last update, written by the update helper and shown by the tray.
inline constexpr std::string_view kLastUpdateFileName = "last-update.txt";
// What the queues kept in a data directory (the automatic import's folders, the engine
// downloads' jobs) say of a path that is a link or not of the kind they need, before the path.
inline constexpr std::string_view kQueuePathNotReal =
    "Queue paths must be real files/directories: ";
// The folders made with a data directory, in the order they are made.
inline constexpr std::string_view kDataFolders[] = {kEnginesFolder, kArchiveFolder, kImportFolder,
                                                    kReportsFolder};

// Display text of `DataDirectoryInUse`.
inline constexpr std::string_view kDataDirectoryInUseText =
    "Data directory is in use; stop Ostrabine before rotating credentials or starting another "
    "instance";

// The failure of `lock_data_directory`: either `DataDirectoryInUse` (another process, or another
// open in this process, holds the lock) or a message.
struct DataDirectoryError {
  bool in_use = false;  // true: DataDirectoryInUse, `message` is its display text
  std::string message;

  [[nodiscard]] static DataDirectoryError data_directory_in_use() {
    return {true, std::string(kDataDirectoryInUseText)};
  }
  [[nodiscard]] static DataDirectoryError text(std::string m) { return {false, std::move(m)}; }
};

// Held by the run until shutdown. Move-only; the lock lasts as long as `lock_file` is held.
struct DataDirectoryLock {
  std::filesystem::path path;    // canonical data directory; every later path is built on it
  platform::FileLock lock_file;  // `lock_file.release()` ends the lock (end of shutdown)
};

// Why a service stops using a data directory that is no longer the one it locked.
inline constexpr std::string_view kDataDirectoryGone =
    "Data directory was moved or deleted while Ostrabine was running; restart Ostrabine";

// What work that lasts the whole run keeps of the lock: where the data directory is and which
// file the lock is held on. On Linux a data directory can be removed or moved away under the
// running service, and a second service may then lock a new one at the same path; work that
// reaches the data directory by path would then act in that other service's folders. Copies
// share nothing; a default one knows no lock and always holds.
struct DataDirectoryIdentity {
  std::filesystem::path path;  // canonical
  std::optional<platform::FileIdentity> lock_file{};

  // The lock file at `path` is still the file this process holds its lock on.
  [[nodiscard]] bool still_locked() const;
  // `p` (made absolute and normalised, no link resolved) lies inside the data directory or is
  // it. No file-system access but the working directory for a relative `p`.
  [[nodiscard]] bool contains(const std::filesystem::path& p) const;
  // Checked right before each write the serving process makes by path: `kDataDirectoryGone` when
  // `target` lies inside the data directory and that is no longer the one locked, since the write
  // would land in whatever now stands at the path. A target outside it (an engines or backup
  // folder configured elsewhere) always passes.
  [[nodiscard]] std::expected<void, std::string> refuse_if_lost(
      const std::filesystem::path& target) const;
};

[[nodiscard]] DataDirectoryIdentity identify_data_directory(const DataDirectoryLock& lock);

// Creates the directory when missing (protected, with missing parents), refuses links and
// non-directories, canonicalises it and takes the exclusive lock on `ostrabine.lock`.
[[nodiscard]] std::expected<DataDirectoryLock, DataDirectoryError> lock_data_directory(
    const std::filesystem::path& directory);

// Whether the existing directory may be initialised: it holds only the lock file, an `engines`
// folder with anything in it, and the other data folders while they are empty. Changes nothing,
// so that a command can refuse a folder of the user's before it leaves a lock file there.
[[nodiscard]] std::expected<void, std::string> check_initialisable(
    const std::filesystem::path& directory);

// true: the directory was empty and has just been initialised; false: `config.json` existed
// and loads. On failure, the `owner-token` and `config.json` this call created are removed
// again. The archive layout migration, which needs the archive's database, follows in the
// commands (commands::ensure_initialized_and_migrated).
[[nodiscard]] std::expected<bool, std::string> ensure_initialized(const DataDirectoryLock& lock,
                                                                  bool docker);

// Makes `engines`, `archive`, `Import`, `Reports` when missing; refuses a file or link there.
[[nodiscard]] std::expected<void, std::string> create_data_folders(const DataDirectoryLock& lock);

// Creates the folder with its missing parents and protects the folder itself (not the parents).
[[nodiscard]] std::expected<void, std::string> create_protected_directory(
    const std::filesystem::path& folder);
// Linux form of the protective access list: owned by the current user, mode 0700.
[[nodiscard]] std::expected<void, std::string> protect_directory_acl(
    const std::filesystem::path& folder);

// "{action} {path}: {system text}", e.g. "Cannot create /data/ostrabine.lock: Permission denied":
// the form of every failure to make, open or replace an entry of the data directory, since the
// system's text alone does not say which entry it was.
[[nodiscard]] std::string path_failure(std::string_view action, const std::filesystem::path& path,
                                       const platform::OsError& error);
// The actions that the failures name.
inline constexpr std::string_view kCannotCreate = "Cannot create";
inline constexpr std::string_view kCannotOpen = "Cannot open";
inline constexpr std::string_view kCannotRead = "Cannot read";
inline constexpr std::string_view kCannotReplace = "Cannot replace";
inline constexpr std::string_view kCannotMove = "Cannot move";
inline constexpr std::string_view kCannotRemove = "Cannot remove";

// Writer of files that must not exist yet (0600, fsync, parent fsync); see platform/files.hpp.
using platform::to_lower_hex;
using platform::write_new_file_synced;

// 64 lower-case hex digits from 32 bytes of getrandom.
[[nodiscard]] std::expected<std::string, std::string> generate_owner_credential();

// Replaces the owner credential named by `token_file` (a plain name in the data directory) with
// a new one; leaves no `.owner-token-*` file behind on any path.
[[nodiscard]] std::expected<void, std::string> rotate_credential(const DataDirectoryLock& lock);

}  // namespace pellucor::host
