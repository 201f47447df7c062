// The exclusive, synced database copy (see copy.hpp).
#include "archive/copy.hpp"

#include "platform/files.hpp"

namespace pellucor::archive {

std::expected<void, std::string> copy_database_to_new_file(
    Connection& source, const std::filesystem::path& destination) {
  if (auto created = platform::write_new_file_synced(destination, ""); !created) {
    // Nothing of ours exists unless the file itself was made before the failure.
    if (created.error().code != EEXIST) (void)platform::remove_file(destination);
    return std::unexpected(created.error().message);
  }
  auto copied = [&]() -> std::expected<void, std::string> {
    auto target = Connection::open(destination, OpenMode::read_write);
    if (!target) return std::unexpected(target.error().message);
    // The backup's last commit syncs the file.
    if (auto sync = target->execute("PRAGMA synchronous=FULL"); !sync) {
      return std::unexpected(sync.error().message);
    }
    if (auto done = backup_database(source, *target); !done) {
      return std::unexpected(done.error().message);
    }
    return {};
  }();
  if (!copied) {
    (void)platform::remove_file(destination);
    for (std::string_view suffix : {kJournalSuffix, kWalSuffix, kShmSuffix}) {
      (void)platform::remove_file(side_file(destination, suffix));
    }
    return copied;
  }
  (void)platform::sync_parent_directory(destination);
  return {};
}

}  // namespace pellucor::archive
