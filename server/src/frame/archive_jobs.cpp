// The archive permits and the background job runner (see archive_jobs.hpp).
#include "frame/archive_jobs.hpp"

#include "archive_service/read_models.hpp"

namespace pellucor::archive {

// The handle gets its permit semaphore here, so an open error returns only the message and no
// half-built handle.
std::expected<ArchiveHandle, std::string> open_archive(const std::filesystem::path& path) {
  auto handle = open_archive_database(path);
  if (!handle) return std::unexpected(std::move(handle.error().message));
  handle->permits = async::AsyncSemaphore::create(kArchivePermits);
  return std::move(*handle);
}

// Carries the busy code, which the archive family answers as 429.
ArchiveError archive_stopping() { return ArchiveError{kCodeBusy, std::string(kArchiveStopping)}; }

ArchiveError archive_worker_failed() {
  return ArchiveError{kCodeArchiveFailed, std::string(kArchiveWorkerFailed)};
}

}  // namespace pellucor::archive
