// `ArchiveHandle`: the one archive connection behind its lock, the four archive permits and the
// count of running HTTP archive requests. Copies share all three.
//
// The lock remembers a holder that ended abnormally (an exception left the work while it held
// the connection): from then on the lock is poisoned for the rest of the run and every later
// attempt is refused with "Archive lock unavailable", so a connection left in an unknown state
// (an open transaction, a half-run batch) is never used again. The runner poisons it too for the
// work it runs, all but memory that ran out outside a transaction (runtime/archive_jobs.hpp).
//
// The permits are an asynchronous semaphore (async/semaphore.hpp); this header only names it so
// the archive core builds without Asio. runtime/archive_jobs.hpp creates them (`open_archive`)
// and waits for them (`run_background_archive_job`).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "archive/errors.hpp"
#include "archive/read_models.hpp"
#include "archive/sqlite.hpp"
#include "host/config.hpp"

namespace pellucor::async {
class AsyncSemaphore;
}

namespace pellucor::archive {

inline constexpr std::uint64_t kArchivePermits = 4;

// The connection and its lock.
class ArchiveConnection {
 public:
  explicit ArchiveConnection(Connection connection) : connection_(std::move(connection)) {}
  ArchiveConnection(const ArchiveConnection&) = delete;
  ArchiveConnection& operator=(const ArchiveConnection&) = delete;
  // Runs SQLite's optimize pragma before the connection closes, unless the lock was poisoned.
  ~ArchiveConnection();

  class Locked;
  // Takes the lock (blocking; call on a blocking thread). Poisoned: "Archive lock unavailable";
  // closed: "Archive is stopping".
  [[nodiscard]] std::expected<Locked, ArchiveError> lock();
  // Gives back the memory the connection keeps for work that has ended, as its holder: waits for
  // the lock like any other work (blocking), gives up the imports' larger page cache and frees
  // the cached pages that no statement uses. The cache grows to tens of MB during an import and
  // is filled again from the file system's cache as reads need it. Nothing once poisoned. A
  // failure here never poisons the lock: the release opens no transaction.
  void release_memory() noexcept;
  [[nodiscard]] bool poisoned() const { return poisoned_.load(); }
  // From now on every `lock`, and every one still waiting, is refused with "Archive is
  // stopping"; the holder keeps the lock until it lets go. Never blocks.
  void refuse_new_holders() { closed_ = true; }
  // Closes the connection for good as the service stops (blocking): new holders are refused,
  // and once the holder of the lock lets go, the optimize pragma runs as at any close and the
  // close folds the write-ahead log back into the database. No file of the archive changes after
  // this returns, and the next process opens it as this one left it.
  void close();

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> closed_{false};
  Connection connection_;
};

// The held lock. Destroyed during stack unwinding (an exception leaving the work), or after
// `poison()`, it marks the lock poisoned before releasing it.
class [[nodiscard]] ArchiveConnection::Locked {
 public:
  Locked(Locked&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_(other.exceptions_) {}
  Locked& operator=(Locked&&) = delete;
  Locked(const Locked&) = delete;
  ~Locked();

  [[nodiscard]] Connection& connection() { return owner_->connection_; }
  void poison() { owner_->poisoned_ = true; }

 private:
  friend class ArchiveConnection;
  Locked(ArchiveConnection& owner, std::unique_lock<std::mutex> lock);
  ArchiveConnection* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

struct ArchiveHandle {
  std::shared_ptr<ArchiveConnection> connection;
  std::shared_ptr<async::AsyncSemaphore> permits;
  std::shared_ptr<std::atomic<std::uint64_t>> request_count;
};

// The message of an open failure: a refusal text, SQLite's own message, or a schema step's
// `ArchiveError` message; it reaches the start-up failure report unchanged.
struct OpenError {
  std::string message;
};

inline constexpr std::string_view kArchiveSymlink = host::kArchiveSymlinkMessage;
inline constexpr std::string_view kArchiveNotRegularFile = host::kArchiveNotRegularFileMessage;
inline constexpr std::string_view kArchiveNewer =
    "Archive schema is newer than this Ostrabine; database was not changed";
inline constexpr std::string_view kArchiveUnrecognized =
    "Unrecognized archive database; no changes made";

// Every step of opening the archive but creating the permits (runtime/archive_jobs.hpp's
// `open_archive` adds them): refusals, pre-migration copy, migration, pragmas and the schema
// steps, the store's own and then those of `models` (each `ensure` in order, then each
// `after_open`). The returned handle has no permits yet.
[[nodiscard]] std::expected<ArchiveHandle, OpenError> open_archive_database(
    const std::filesystem::path& path, const ReadModels& models);

// Names the cause when an operation failed on an archive whose file was moved or deleted while
// the service ran: every write fails from then on (the connection refuses to commit them), and
// the generic failure text would not tell the user why.
void explain_moved_archive(const Connection& connection, ArchiveError& error);

// The shared statements. A sound database answers `integrity_check` with kIntegrityOk and
// kForeignKeyCheck with no row.
inline constexpr std::string_view kIntegrityOk = "ok";
inline constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";
[[nodiscard]] std::expected<std::string, ArchiveError> integrity_check(Connection& connection);
[[nodiscard]] std::expected<std::int64_t, ArchiveError> archive_content_count(
    Connection& connection);
[[nodiscard]] std::expected<bool, ArchiveError> fingerprint_taken(Connection& connection,
                                                                  std::string_view fingerprint,
                                                                  std::string_view game_id);

}  // namespace pellucor::archive
