// How the explorer's indexing worker leaves the disk to the user. Indexing is work nobody waits
// for, and each game it indexes grows the archive by about 33 KB, nine times the game itself: a
// backlog left to run takes any space the user frees within seconds, and the user's own imports
// and backups then fail for want of it. So before each game's write the worker reads the free
// space of the archive's file system and writes only while it stays at or above a reserve. Below
// it, the worker waits, reading the disk again every second, and starts again once there is
// room. A reading is a few calls to the file system (statvfs, stat): nothing next to the write of
// a game, which is a transaction flushed to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error.hpp"

namespace pellucor::explorer {

// One look at the disk that holds the archive.
struct DiskReading {
  std::uint64_t free_bytes = 0;     // what the service may still write there
  std::uint64_t archive_bytes = 0;  // the size of the archive's database file
  bool backups_alongside = true;    // the backup folder lies on the same file system
};
// Reads the disk. Handed to the worker, so that a test gives the readings it needs.
using DiskReader = std::function<std::expected<DiskReading, platform::OsError>()>;

// The reserve is the floor, plus the archive's size when its backups are made on the same disk.
// - The floor is what an import needs to go through. An import request commits its games in one
//   transaction: a thousand games into an archive of 100,000 write about 34 MiB of log, which
//   may come on top of up to 32 MiB of log not yet checkpointed (archive/bulk_writes.hpp); the
//   checkpoint then adds the games' new pages to the database. 64 MiB leaves room for such a
//   request, and is the room the 7z import keeps free as well.
// - A backup copies every page of the archive into the backup folder, so on the same disk it needs
//   the archive's size free. Each game indexed makes that copy larger too: with a reserve of the
//   floor alone, a backlog would index until no backup of the archive fits any more.
inline constexpr std::uint64_t kReserveFloor = std::uint64_t{64} << 20;
// Once it has stopped, the worker starts again only when this much more than the reserve is
// free, so that it goes on for a while rather than a game at a time at the edge, and the status
// window does not flicker between waiting and indexing.
inline constexpr std::uint64_t kResumeMargin = std::uint64_t{16} << 20;
// How often the waiting worker reads the disk: indexing starts again within a second of the user
// making room.
inline constexpr std::chrono::milliseconds kRoomPoll{1000};

[[nodiscard]] std::uint64_t indexing_reserve(const DiskReading& reading);

// The worker's wait as the status window shows it.
struct SpaceWait {
  std::uint64_t free_bytes = 0;    // at the last reading
  std::uint64_t resume_bytes = 0;  // the free space at which indexing starts again
  friend bool operator==(const SpaceWait&, const SpaceWait&) = default;
};

// The worker's wait, shared with the status window: set while the worker waits for room, empty
// otherwise.
class IndexingSpace {
 public:
  void show(std::optional<SpaceWait> wait);
  [[nodiscard]] std::optional<SpaceWait> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SpaceWait> wait_;
};

// How one cycle of the worker ended.
enum class CycleEnd {
  written,       // a game written (or found changed and skipped)
  queue_empty,   // nothing to do
  failed,        // a step failed for another reason
  no_room,       // the free space was below the reserve: nothing written
  out_of_space,  // a step failed for want of disk space
};

// The worker's decisions from the readings. A reading that fails counts as room: the service
// cannot tell, and a write that then finds the disk full still stops the worker (`disk_full`).
// Nothing here throws: the worker calls it between its steps, outside their error handling.
class SpaceReserve {
 public:
  // `shown` may be null: nobody is shown the wait.
  SpaceReserve(DiskReader read, std::shared_ptr<IndexingSpace> shown);

  // Before a game's write: true when the free space is at least the reserve. Otherwise the worker
  // waits, and `room_again` says when the wait is over.
  [[nodiscard]] bool room_to_write();
  // A step failed for want of space although the last reading showed room (another program
  // filled the disk, or the file system cannot give all the space it counts as free). The worker
  // then waits until the free space has also grown by the margin past what it is now: until room
  // is made, however the disk counts it.
  void disk_full();
  // While waiting: reads the disk again; true, and the wait is over, once the free space reaches
  // the reserve plus the margin (and after a full disk, the space free then plus the margin).
  [[nodiscard]] bool room_again();
  [[nodiscard]] bool waiting() const { return waiting_; }

 private:
  [[nodiscard]] std::optional<DiskReading> look() const;
  void wait_at(const DiskReading& reading);

  DiskReader read_;
  std::shared_ptr<IndexingSpace> shown_;
  bool waiting_ = false;
  // The free space when a step found the disk full; nothing after a plain stop below the reserve.
  std::optional<std::uint64_t> full_at_;
};

}  // namespace pellucor::explorer
