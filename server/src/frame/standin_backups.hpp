// Stand-in for the archive backups until they are built: the state with its permit exists so
// the drain and the update quiescence can use it; no backup ever runs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "frame/semaphore.hpp"

namespace pellucor::backups {

struct BackupFolder {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
};
struct BackupStatusCell {
  std::mutex mutex;
  std::string status_json{R"({"state":"idle"})"};
};

struct BackupState {
  std::shared_ptr<BackupFolder> folder;
  std::shared_ptr<BackupStatusCell> status;
  std::shared_ptr<frame::AsyncSemaphore> permit;
};

[[nodiscard]] BackupState new_backup_state(std::optional<std::filesystem::path> folder);

}  // namespace pellucor::backups
