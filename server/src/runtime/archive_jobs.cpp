// The archive permits and the background job runner (see archive_jobs.hpp).
#include "runtime/archive_jobs.hpp"

#include "archive_service/read_models.hpp"

namespace pellucor::runtime {

std::expected<archive::ArchiveHandle, std::string> open_archive(const std::filesystem::path& path) {
  auto handle = archive::open_archive_database(path);
  if (!handle) return std::unexpected(std::move(handle.error().message));
  handle->permits = async::AsyncSemaphore::create(archive::kArchivePermits);
  return std::move(*handle);
}

archive::ArchiveError archive_stopping() {
  return archive::ArchiveError{archive::kCodeBusy, std::string(archive::kArchiveStopping)};
}

archive::ArchiveError archive_worker_failed() {
  return archive::ArchiveError{archive::kCodeArchiveFailed,
                               std::string(archive::kArchiveWorkerFailed)};
}

}  // namespace pellucor::runtime
