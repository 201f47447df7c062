// The data directory: lock, initialisation, folders and credential rotation.
#include "host/data_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/config.hpp"

namespace pellucor::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotRealDirectoryMessage = "Data directory must be a real directory";
constexpr std::string_view kLockFileSymlinkMessage = "Lock file cannot be a symlink";
constexpr std::string_view kFolderNotRealSuffix =
    " must be a real directory inside the Ostrabine data directory";
constexpr std::string_view kNotEmptyMessage =
    "Initialization requires an empty dedicated data directory (an engines folder is allowed)";
constexpr std::string_view kTokenFileNotPlainMessage =
    "Rotation requires token_file to be a filename in the data directory";
constexpr std::string_view kCredentialSymlinkMessage = "Credential file cannot be a symlink";

// Linux wordings of the three access-list failures: the folder cannot be examined, belongs to
// someone else, or its mode cannot be narrowed to the owner.
constexpr std::string_view kCannotExamineFolderMessage =
    "Cannot examine data-directory permissions: ";
constexpr std::string_view kForeignOwnerMessage = "Data directory is not owned by the current user";
constexpr std::string_view kCannotRestrictMessage =
    "Cannot restrict data-directory permissions to the current user";

// The number of random bytes per credential. Hex encoding doubles it, so both a credential and a
// temporary-file suffix are 64 characters long.
constexpr std::size_t kCredentialBytes = 32;

std::string os_text(const platform::OsError& error) { return error.message; }

// Removes a file this call created, ignoring a failure: the caller is already failing and
// reports its own error.
void remove_quietly(const fs::path& p) { (void)platform::remove_file(p); }

// `token_file` as one plain name: no folder part, no root, not "." or "..".
bool is_plain_file_name(std::string_view token_file) {
  // Only '/' is searched for, because the result is joined onto the data directory and "." or ".."
  // would name the directory itself or its parent. For example "owner-token" passes and
  // "keys/owner-token" fails.
  if (token_file.empty() || token_file == "." || token_file == "..") return false;
  return token_file.find('/') == std::string_view::npos;
}

// A temporary credential file of an earlier rotation that was killed between its write and its
// rename: exactly the prefix and 64 lower-case hex digits.
bool is_temporary_credential_name(std::string_view name) {
  // ".owner-token-" followed by 64 characters from 0-9 and a-f matches; 63 characters, or an
  // upper-case A, do not. This is exactly the shape rotate_credential gives its temporary names.
  if (!name.starts_with(kTemporaryCredentialPrefix)) return false;
  const std::string_view suffix = name.substr(kTemporaryCredentialPrefix.size());
  return suffix.size() == 2 * kCredentialBytes &&
         suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The lock proves that no other rotation is running, so every such file is a leftover.
void remove_stale_temporary_credentials(const fs::path& directory) {
  // A directory that cannot be listed is left as it is, and the caller goes on without the
  // cleanup.
  auto names = platform::list_directory(directory);
  if (!names) return;
  for (const std::string& name : *names) {
    // An entry with a matching name that is a real directory stays in place.
    if (is_temporary_credential_name(name) && !platform::is_real_directory(directory / name)) {
      remove_quietly(directory / name);
    }
  }
}

// For a link, a file or a missing entry, returns false and leaves `failure` untouched, so the
// caller reports the generic not-empty message. Only a folder that cannot be listed sets
// `failure`.
bool is_empty_real_directory(const fs::path& p, std::string& failure) {
  if (!platform::is_real_directory(p)) return false;
  auto names = platform::list_directory(p);
  if (!names) {
    failure = path_failure(kCannotRead, p, names.error());
    return false;
  }
  return names->empty();
}

}  // namespace

// Every entry must be allowed by both name and kind. For example a lock file, an `engines` folder
// full of files and an empty `archive` pass, while an `archive` holding a file, a link named
// `engines` or any other name fails.
std::expected<void, std::string> check_initialisable(const fs::path& directory) {
  auto names = platform::list_directory(directory);
  if (!names) return std::unexpected(path_failure(kCannotRead, directory, names.error()));
  for (const std::string& name : *names) {
    const fs::path entry = directory / name;
    bool allowed = false;
    // Allowed because lock_data_directory creates the lock file before initialisation runs.
    if (name == kLockFileName) {
      allowed = true;
    } else if (name == kEnginesFolder) {
      allowed = platform::is_real_directory(entry);
    } else if (name == kArchiveFolder || name == kImportFolder || name == kReportsFolder) {
      std::string failure;
      allowed = is_empty_real_directory(entry, failure);
      if (!failure.empty()) return std::unexpected(failure);
    }
    if (!allowed) return std::unexpected(std::string(kNotEmptyMessage));
  }
  return {};
}

std::string path_failure(std::string_view action, const fs::path& path,
                         const platform::OsError& error) {
  return std::string(action) + " " + path.string() + ": " + os_text(error);
}

std::expected<void, std::string> protect_directory_acl(const fs::path& folder) {
  auto protected_folder = platform::protect_directory(folder);
  if (protected_folder) return {};
  const platform::ProtectError& error = protected_folder.error();
  switch (error.step) {
    case platform::ProtectStep::examine:
      return std::unexpected(std::string(kCannotExamineFolderMessage) + os_text(error.error));
    case platform::ProtectStep::owner:
      return std::unexpected(std::string(kForeignOwnerMessage));
    // The restrict step, and any step value not named above, leave the switch and reach the final
    // return without the system text.
    case platform::ProtectStep::restrict:
      break;
  }
  return std::unexpected(std::string(kCannotRestrictMessage));
}

std::expected<void, std::string> create_protected_directory(const fs::path& folder) {
  if (auto made = platform::create_directories(folder); !made) {
    return std::unexpected(path_failure(kCannotCreate, folder, made.error()));
  }
  return protect_directory_acl(folder);
}

// Both status checks must report a directory: the first follows links and the second does not, so
// a link to a directory passes the first and fails the second.
std::expected<DataDirectoryLock, DataDirectoryError> lock_data_directory(
    const fs::path& directory) {
  if (!platform::exists_following(directory)) {
    if (auto made = create_protected_directory(directory); !made) {
      return std::unexpected(DataDirectoryError::text(made.error()));
    }
  }
  auto followed = platform::status_follow(directory);
  if (!followed || followed->kind != platform::EntryKind::directory) {
    return std::unexpected(DataDirectoryError::text(std::string(kNotRealDirectoryMessage)));
  }
  auto itself = platform::status_no_follow(directory);
  if (!itself) return std::unexpected(DataDirectoryError::text(os_text(itself.error())));
  if (itself->kind != platform::EntryKind::directory) {
    return std::unexpected(DataDirectoryError::text(std::string(kNotRealDirectoryMessage)));
  }
  // Canonicalising only after the checks gives the lock and every path later built on the returned
  // path one fixed base with links resolved.
  auto canonical = platform::canonical_path(directory);
  if (!canonical) return std::unexpected(DataDirectoryError::text(os_text(canonical.error())));

  const fs::path lock_path = *canonical / kLockFileName;
  // A FIFO, socket or device in place of the lock file is refused like a link.
  auto lock_status = platform::status_no_follow(lock_path);
  // A missing lock file leaves lock_status empty and goes straight on to acquire.
  if (lock_status && (lock_status->kind == platform::EntryKind::symlink ||
                      lock_status->kind == platform::EntryKind::other)) {
    return std::unexpected(DataDirectoryError::text(std::string(kLockFileSymlinkMessage)));
  }
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock) {
    if (lock.error().in_use) return std::unexpected(DataDirectoryError::data_directory_in_use());
    // O_NOFOLLOW closes the gap between the test above and the open.
    if (lock.error().error.code == ELOOP) {
      return std::unexpected(DataDirectoryError::text(std::string(kLockFileSymlinkMessage)));
    }
    // A read-only data directory cannot hold a new lock file.
    return std::unexpected(DataDirectoryError::text(
        path_failure(lock_status ? kCannotOpen : kCannotCreate, lock_path, lock.error().error)));
  }
  return DataDirectoryLock{*canonical, std::move(*lock)};
}

// A default identity with no lock file always counts as locked. Otherwise the entry now at the
// lock file's name, not followed through a link, must match the locked file's identity; a removed,
// replaced or unreadable entry gives false.
bool DataDirectoryIdentity::still_locked() const {
  if (!lock_file) return true;
  auto named = platform::identity_no_follow(path / kLockFileName);
  return named && *named == *lock_file;
}

// Purely lexical comparison, component by component. With root "/data", the paths "/data" and
// "/data/archive/x" are inside; "/database" is not, and "/data/../etc" normalises to "/etc" and is
// not either.
bool DataDirectoryIdentity::contains(const fs::path& p) const {
  std::error_code error;
  const fs::path inside = fs::absolute(p, error).lexically_normal();
  // A path that cannot be made absolute counts as outside, so refuse_if_lost lets it pass.
  if (error) return false;
  fs::path root = path.lexically_normal();
  // "/data/" names the folder "/data" too, but its last component is empty.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  auto [from_root, from_inside] =
      std::mismatch(root.begin(), root.end(), inside.begin(), inside.end());
  // True only when every root component was matched; an `inside` shorter than the root ends the
  // scan early.
  return from_root == root.end();
}

std::expected<void, std::string> DataDirectoryIdentity::refuse_if_lost(
    const fs::path& target) const {
  // contains is tested first, so a target outside the data directory never causes the lock file to
  // be examined.
  if (contains(target) && !still_locked()) {
    return std::unexpected(std::string(kDataDirectoryGone));
  }
  return {};
}

// When the held lock file's identity cannot be read, lock_file stays empty and still_locked then
// always holds.
DataDirectoryIdentity identify_data_directory(const DataDirectoryLock& lock) {
  DataDirectoryIdentity identity{lock.path, std::nullopt};
  if (auto held = lock.lock_file.identity()) identity.lock_file = *held;
  return identity;
}

// Missing folders are created protected; existing ones are only checked, not protected again. The
// check has the same two sides as for the data directory, so a link to a directory is refused.
std::expected<void, std::string> create_data_folders(const DataDirectoryLock& lock) {
  for (const std::string_view name : kDataFolders) {
    const fs::path folder = lock.path / name;
    if (!platform::exists_following(folder)) {
      if (auto made = create_protected_directory(folder); !made) return made;
      continue;
    }
    const std::string not_real = std::string(name) + std::string(kFolderNotRealSuffix);
    auto followed = platform::status_follow(folder);
    if (!followed || followed->kind != platform::EntryKind::directory) {
      return std::unexpected(not_real);
    }
    auto itself = platform::status_no_follow(folder);
    if (!itself) return std::unexpected(os_text(itself.error()));
    if (itself->kind != platform::EntryKind::directory) return std::unexpected(not_real);
  }
  return {};
}

// 32 random bytes become 64 lower-case hex characters, which fits the 32 to 1024 alphanumeric
// bytes that configuration validation requires.
std::expected<std::string, std::string> generate_owner_credential() {
  auto bytes = platform::random_bytes(kCredentialBytes);
  if (!bytes) return std::unexpected(os_text(bytes.error()));
  return platform::to_lower_hex(*bytes);
}

// An existing config.json decides the result: it is loaded only to prove that it is valid, and
// nothing else in the directory is checked or changed.
std::expected<bool, std::string> ensure_initialized(const DataDirectoryLock& lock, bool docker) {
  const fs::path config_path = lock.path / kConfigFileName;
  if (platform::exists_following(config_path)) {
    if (auto loaded = load_configuration(config_path); !loaded) {
      return std::unexpected(loaded.error());
    }
    return false;
  }

  // A directory that is not empty is refused before anything changes. The top directory is then
  // protected and the folders made, and only after that are files written.
  if (auto empty = check_initialisable(lock.path); !empty) {
    return std::unexpected(empty.error());
  }
  if (auto protected_dir = protect_directory_acl(lock.path); !protected_dir) {
    return std::unexpected(protected_dir.error());
  }
  if (auto folders = create_data_folders(lock); !folders) return std::unexpected(folders.error());

  Config config = default_configuration(docker);
  auto credential = generate_owner_credential();
  if (!credential) return std::unexpected(credential.error());
  config.owner_credential = std::move(*credential);

  // Both files were proven absent above and the lock keeps other instances out, so whatever
  // exists under these names after a failed write was made by this call. Removing it keeps the
  // directory initialisable and no later start reads a half-written file.
  const fs::path token_path = lock.path / kOwnerTokenFileName;
  // EEXIST means the file was already there and was not made by this call, so it is kept. Any
  // other failure may have left a partial file of this call's own.
  if (auto written = write_new_file_synced(token_path, config.owner_credential); !written) {
    if (written.error().code != EEXIST) remove_quietly(token_path);
    return std::unexpected(path_failure(kCannotCreate, token_path, written.error()));
  }
  auto rendered = write_config_pretty(config);
  if (!rendered) {
    remove_quietly(token_path);
    return std::unexpected(rendered.error());
  }
  // config.json is written last, because its presence alone makes a later call return false at the
  // top.
  if (auto written = write_new_file_synced(config_path, *rendered); !written) {
    if (written.error().code != EEXIST) remove_quietly(config_path);
    remove_quietly(token_path);
    return std::unexpected(path_failure(kCannotCreate, config_path, written.error()));
  }
  return true;
}

// The new credential is written in full to a separate temporary file and only then moved over the
// target. Any failure before the move leaves the old credential untouched, and every failure after
// the temporary exists removes it.
std::expected<void, std::string> rotate_credential(const DataDirectoryLock& lock) {
  auto config = load_configuration(lock.path / kConfigFileName);
  if (!config) return std::unexpected(config.error());
  if (!is_plain_file_name(config->token_file)) {
    return std::unexpected(std::string(kTokenFileNotPlainMessage));
  }
  if (auto protected_dir = protect_directory_acl(lock.path); !protected_dir) {
    return std::unexpected(protected_dir.error());
  }
  remove_stale_temporary_credentials(lock.path);
  // Two separate random values are drawn: one names the temporary file and the other is the
  // credential, so the file name never shows the credential.
  auto temporary_suffix = generate_owner_credential();
  if (!temporary_suffix) return std::unexpected(temporary_suffix.error());
  auto credential = generate_owner_credential();
  if (!credential) return std::unexpected(credential.error());

  const fs::path temporary =
      lock.path / (std::string(kTemporaryCredentialPrefix) + *temporary_suffix);
  if (auto written = write_new_file_synced(temporary, *credential); !written) {
    // A partly written temporary credential must not outlive the failure.
    if (written.error().code != EEXIST) remove_quietly(temporary);
    return std::unexpected(path_failure(kCannotCreate, temporary, written.error()));
  }
  // A missing target is accepted, and a regular file there is replaced.
  const fs::path target = lock.path / config->token_file;
  // A FIFO, socket or device in place of the credential is refused like a link.
  if (auto status = platform::status_no_follow(target);
      status && (status->kind == platform::EntryKind::symlink ||
                 status->kind == platform::EntryKind::other)) {
    remove_quietly(temporary);
    return std::unexpected(std::string(kCredentialSymlinkMessage));
  }
  if (auto renamed = platform::rename_replace(temporary, target); !renamed) {
    remove_quietly(temporary);
    return std::unexpected(path_failure(kCannotReplace, target, renamed.error()));
  }
  return {};
}

}  // namespace pellucor::host
