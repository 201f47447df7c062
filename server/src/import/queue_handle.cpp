// The import queue's shared handle (see queue_handle.hpp).
#include "import/queue_handle.hpp"

namespace pellucor::import {

ImportQueue new_import_handle() {
  // Each semaphore starts with one permit, so each admits one holder at a time. The cells start
  // with no archive, "Not started" and an inactive record.
  return ImportQueue{std::make_shared<ArchiveCell>(), std::make_shared<StatusCell>(),
                     std::make_shared<ProgressCell>(), async::AsyncSemaphore::create(1),
                     async::AsyncSemaphore::create(1)};
}

void attach_import_archive(const ImportQueue& queue,
                           std::optional<archive::ArchiveHandle> archive) {
  std::lock_guard lock(queue.archive->mutex);
  queue.archive->archive = std::move(archive);
}

std::optional<async::SemaphorePermit> try_acquire_import_permit(const ImportQueue& queue) {
  // Returns no permit at once when the permit is held, rather than waiting for it.
  return queue.import_permit->try_acquire();
}

}  // namespace pellucor::import
