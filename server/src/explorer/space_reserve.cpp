// The indexing worker's free-space reserve (see space_reserve.hpp).
#include "explorer/space_reserve.hpp"

#include <algorithm>
#include <utility>

namespace pellucor::explorer {

std::uint64_t indexing_reserve(const DiskReading& reading) {
  // Example: with a 200 MiB archive and backups on the same file system, the reserve is 64 + 200 =
  // 264 MiB. With backups elsewhere, it is 64 MiB.
  return kReserveFloor + (reading.backups_alongside ? reading.archive_bytes : 0);
}

void IndexingSpace::show(std::optional<SpaceWait> wait) {
  // The lock is needed because the worker sets the wait while the status window reads it.
  std::lock_guard lock(mutex_);
  wait_ = wait;
}

std::optional<SpaceWait> IndexingSpace::current() const {
  std::lock_guard lock(mutex_);
  return wait_;
}

SpaceReserve::SpaceReserve(DiskReader read, std::shared_ptr<IndexingSpace> shown)
    : read_(std::move(read)), shown_(std::move(shown)) {}

std::optional<DiskReading> SpaceReserve::look() const {
  try {
    // A reader error and an exception both end as nothing.
    auto reading = read_();
    if (reading) return *reading;
  } catch (...) {
    // Out of memory for a path: no reading, like a failed call.
  }
  return std::nullopt;
}

bool SpaceReserve::room_to_write() {
  const auto reading = look();
  // A failed reading counts as room.
  if (!reading || reading->free_bytes >= indexing_reserve(*reading)) return true;
  waiting_ = true;
  // Clearing full_at_ makes the resume point the reserve plus the margin.
  full_at_.reset();
  wait_at(*reading);
  return false;
}

void SpaceReserve::disk_full() {
  const auto reading = look();
  waiting_ = true;
  // With no reading, 0 is stored, so the resume point falls back to the reserve plus the margin.
  full_at_ = reading ? reading->free_bytes : 0;
  wait_at(reading ? *reading : DiskReading{});
}

bool SpaceReserve::room_again() {
  if (!waiting_) return true;
  const auto reading = look();
  // A failed reading also ends the wait.
  if (reading) {
    // Example: a 64 MiB reserve with full_at_ at 100 MiB gives a resume point of 116 MiB.
    const std::uint64_t resume =
        std::max(indexing_reserve(*reading), full_at_.value_or(0)) + kResumeMargin;
    if (reading->free_bytes < resume) {
      wait_at(*reading);
      return false;
    }
  }
  waiting_ = false;
  full_at_.reset();
  if (shown_) shown_->show(std::nullopt);
  return true;
}

void SpaceReserve::wait_at(const DiskReading& reading) {
  if (!shown_) return;
  shown_->show(SpaceWait{
      .free_bytes = reading.free_bytes,
      .resume_bytes = std::max(indexing_reserve(reading), full_at_.value_or(0)) + kResumeMargin,
  });
}

}  // namespace pellucor::explorer
