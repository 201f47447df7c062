// The backup file listing (see listing.hpp).
#include "backups/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "backups/copy.hpp"
#include "backups/folder.hpp"
#include "json/json.hpp"
#include "platform/descriptors.hpp"

namespace pellucor::backups {

namespace {

// Name and size of one listed file, gathered first so the whole set can be sorted before any JSON
// is built.
struct Entry {
  std::string name;
  std::uint64_t bytes = 0;
};

// Closes the directory stream on every way out.
struct DirectoryStream {
  explicit DirectoryStream(DIR* opened) : dir(opened) {}
  DIR* dir;
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

std::unexpected<archive::ArchiveError> unreadable() {
  return std::unexpected(backup_failed(kCannotUseFolder));
}

}  // namespace

std::expected<std::string, archive::ArchiveError> list_backup_files(const BackupState& state) {
  auto folder = ensure_backup_folder(state);
  if (!folder) return std::unexpected(folder.error());
  DirectoryStream stream{platform::open_directory(folder->c_str())};
  if (stream.dir == nullptr) return unreadable();
  // Each name is checked through this descriptor, so it is looked up in the folder that was
  // opened, not by a fresh path.
  const int dir_fd = ::dirfd(stream.dir);
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) {
      if (errno != 0) return unreadable();
      break;
    }
    const std::string_view name(entry->d_name);
    if (!is_backup_file_name(name)) continue;
    // The size and kind of the entry itself; a link is never followed.
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while the folder was read
      return unreadable();
    }
    if (!S_ISREG(info.st_mode)) continue;
    // The limit counts only regular files that pass the name rule; the 1001st such file fails the
    // whole listing rather than cutting it short.
    if (entries.size() >= kMaxListedBackups) {
      return std::unexpected(backup_failed(kTooManyBackups));
    }
    entries.push_back(Entry{std::string(name), static_cast<std::uint64_t>(info.st_size)});
  }
  // std::string comparison orders by bytes, so the order does not depend on locale.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : entries) {
    files.push_back({{"bytes", entry.bytes}, {"name", entry.name}});
  }
  // The status text is parsed back into a value so that `job` is embedded as an object rather than
  // as a string.
  auto job = json::read_json(status_json_text(status_snapshot(state)));
  if (!job) return std::unexpected(backup_failed(kFolderWorkerFailed));
  nlohmann::json listing = nlohmann::json::object();
  listing["files"] = std::move(files);
  // Folder paths are raw bytes that may not be valid UTF-8, which JSON text requires.
  listing["folder"] = json::replace_invalid_utf8(folder->string());
  listing["job"] = std::move(*job);
  return json::write_json(listing);
}

}  // namespace pellucor::backups
