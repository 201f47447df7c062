// Admission of HTTP archive jobs (see job_runner.hpp).
#include "routes/archive/job_runner.hpp"

#include "routes/archive/responses.hpp"

namespace pellucor::archive_http {

// Takes one share at construction. A null count is allowed, and then nothing is raised now or
// lowered later.
RequestCountShare::RequestCountShare(std::shared_ptr<std::atomic<std::uint64_t>> count)
    : count_(std::move(count)) {
  if (count_) count_->fetch_add(1);
}

// The self-move check keeps the share alive: without it, release() would lower the count and then
// copy back the null it just left.
RequestCountShare& RequestCountShare::operator=(RequestCountShare&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void RequestCountShare::release() {
  // std::exchange clears the pointer before the count is lowered, so a second release, a
  // destructor after an explicit release, or a moved-from share lowers nothing.
  if (auto count = std::exchange(count_, nullptr)) count->fetch_sub(1);
}

archive::ArchiveError archive_failure(std::string_view message) {
  return archive::ArchiveError{archive::kCodeArchiveFailed, std::string(message)};
}

std::expected<Admission, archive::ArchiveError> admit_archive_job(const frame::AppState& state) {
  if (!state.archive) {
    return std::unexpected(
        archive::ArchiveError{archive::kCodeArchiveDisabled, std::string(kArchiveDisabled)});
  }
  archive::ArchiveHandle handle = *state.archive;
  // A handle with no permit pool is refused as busy, exactly like a pool that has no free permit
  // now.
  auto permit = handle.permits ? handle.permits->try_acquire() : std::nullopt;
  if (!permit) {
    return std::unexpected(archive::ArchiveError{archive::kCodeBusy, std::string(kArchiveBusy)});
  }
  // The count is raised only after a permit is won, so a disabled or busy refusal leaves it
  // untouched.
  RequestCountShare share(handle.request_count);
  return Admission{std::move(handle), std::move(*permit), std::move(share),
                   state.handles.memory_release};
}

}  // namespace pellucor::archive_http
