// The archive connection lock and the shared statements (see handle.hpp).
#include "archive/handle.hpp"

#include <exception>
#include <optional>

#include "archive/import.hpp"
#include "archive/planner_statistics.hpp"

namespace pellucor::archive {

namespace {
constexpr std::string_view kIntegrityCheck = "PRAGMA integrity_check";
constexpr std::string_view kContentCount =
    "SELECT (SELECT count(*) FROM games)+(SELECT count(*) FROM collections)";
constexpr std::string_view kFingerprintTaken =
    "SELECT EXISTS(SELECT 1 FROM games WHERE fingerprint=?1 AND id<>?2)";
}  // namespace

std::expected<ArchiveConnection::Locked, ArchiveError> ArchiveConnection::lock() {
  auto refusal = [this]() -> std::optional<ArchiveError> {
    if (poisoned_) return ArchiveError{kCodeArchiveFailed, std::string(kArchiveLockUnavailable)};
    if (closed_) return ArchiveError{kCodeBusy, std::string(kArchiveStopping)};
    return std::nullopt;
  };
  if (auto refused = refusal()) return std::unexpected(std::move(*refused));
  std::unique_lock guard(mutex_);
  // A holder may have failed, or the stop closed the connection, while this caller waited.
  if (auto refused = refusal()) return std::unexpected(std::move(*refused));
  return Locked(*this, std::move(guard));
}

void ArchiveConnection::close() {
  refuse_new_holders();
  std::lock_guard guard(mutex_);
  if (!poisoned_) (void)optimize_before_close(connection_);
  connection_ = Connection();
}

void ArchiveConnection::release_memory() noexcept {
  try {
    auto locked = lock();
    if (!locked) return;
    // Caught while the lock is still held, so that its guard does not take the failure for one
    // of the work: nothing here opens a transaction, so nothing can be left half done, and a
    // release that failed only keeps the memory until the next one.
    try {
      (void)end_import_settings(locked->connection());
      locked->connection().release_cached_pages();
    } catch (...) {
    }
  } catch (...) {
  }
}

ArchiveConnection::~ArchiveConnection() {
  // The last holder is gone, so nothing else uses the connection. A poisoned connection may hold
  // an open transaction and is left alone; a failure only means the next run analyses instead.
  if (!poisoned_ && !closed_) (void)optimize_before_close(connection_);
}

ArchiveConnection::Locked::Locked(ArchiveConnection& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

ArchiveConnection::Locked::~Locked() {
  if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
}

void explain_moved_archive(const Connection& connection, ArchiveError& error) {
  if (error == archive_failed() && connection.file_has_moved()) {
    error = archive_file_moved(error.cause);
  }
}

std::expected<std::string, ArchiveError> integrity_check(Connection& connection) {
  auto text = connection.query_text(kIntegrityCheck);
  if (!text) return archive_failure(text);
  return text->value_or(std::string());
}

std::expected<std::int64_t, ArchiveError> archive_content_count(Connection& connection) {
  auto count = connection.query_int(kContentCount);
  if (!count) return archive_failure(count);
  return *count;
}

std::expected<bool, ArchiveError> fingerprint_taken(Connection& connection,
                                                    std::string_view fingerprint,
                                                    std::string_view game_id) {
  auto statement = connection.prepare(kFingerprintTaken);
  if (!statement || !statement->bind(1, fingerprint) || !statement->bind(2, game_id)) {
    return archive_failure(connection.last_error());
  }
  auto row = statement->step();
  if (!row || !*row) return archive_failure(row);
  return statement->column_int(0) != 0;
}

}  // namespace pellucor::archive
