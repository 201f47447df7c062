// The explorer's one background indexing worker: a task that holds the explorer permit for its
// whole life and indexes queued games one at a time (take, parse, write), pausing 500 ms when
// the queue is empty or a step fails, and waiting while the archive's disk has less free space
// than the reserve it leaves to the user (explorer/space_reserve.hpp), until the service stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "archive/handle.hpp"
#include "async/loop_runner.hpp"
#include "async/semaphore.hpp"
#include "explorer/space_reserve.hpp"

namespace pellucor::async {
class WorkerPool;
}

namespace pellucor::runtime {

struct SharedHandles;

inline constexpr std::chrono::milliseconds kExplorerWorkerPause{500};
inline constexpr std::string_view kOneWorkerPerServer = "One explorer worker per server";

// Takes the explorer permit without waiting (a second worker, or a closed semaphore, is a
// programming error that ends the process with `kOneWorkerPerServer`) and starts the worker on
// `blocking_pool`, whose threads also run its blocking steps. The pool must outlive the worker:
// the serving run's shutdown drain waits for the permit before the pool goes. `read_disk` reads
// the free space of the archive's disk before each game's write; the worker shows its waits for
// room in `handles.indexing_space`.
// A worker that an exception ended is reported to `on_escape` (async/loop_runner.hpp).
void spawn_explorer_worker(const SharedHandles& handles, const archive::ArchiveHandle& archive,
                           async::WorkerPool& blocking_pool, explorer::DiskReader read_disk,
                           async::EscapeHandler on_escape = {});

// The worker's body, run on a strand of the blocking pool: its archive steps and its parsing
// block the thread they run on. It ends at the first sign of the shutdown signal and then gives
// the permit back.
[[nodiscard]] boost::asio::awaitable<void> run_explorer_worker(async::SemaphorePermit permit,
                                                               SharedHandles handles,
                                                               archive::ArchiveHandle archive,
                                                               explorer::DiskReader read_disk);

}  // namespace pellucor::runtime
