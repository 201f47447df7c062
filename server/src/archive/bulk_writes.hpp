// The archive connection's log settings while it writes in bulk: an import's commits, and the
// explorer's indexing while its queue holds a backlog of games. Both writers share the one
// archive connection, so they share one set of settings and neither undoes what the other set.
#pragma once

#include <cstdint>

#include "archive/sqlite.hpp"

namespace pellucor::archive {

// A checkpoint copies the pages of the write-ahead log into the database file and syncs it, in
// the commit that takes the log past this many pages. An import commit changes a page of every
// index with random keys (game ids, fingerprints, the library's and the explorer's) for most of
// its games: a request of a thousand games into an archive of 100,000 writes about 8,500 pages
// (34 MiB) of log, an explorer game a few hundred. At 4096 pages every such import commit ran a
// checkpoint of its own, which took as long as the rest of the commit and copied the same index
// pages again each time. At 65,536 pages (256 MiB) one checkpoint comes every several import
// commits, or every few hundred explorer games, and copies a page that they all changed once:
// over 100,000 games the import's commits take 40 % less time, and the import writes a sixth less
// through HTTP and a third less through the Import folder, whose smaller batches changed the same
// pages more often. The price: the commit that fills the log runs the whole checkpoint under the
// archive lock. Every commit is still synced to the log (synchronous stays FULL).
inline constexpr std::int64_t kBulkWriteCheckpointPages = 65536;

// Once a checkpoint has emptied the log, the file is cut back to 64 MiB rather than keeping the
// size of the largest log until the archive closes.
inline constexpr std::int64_t kBulkWriteLogLimitBytes = 64 * 1024 * 1024;

// Gives `connection` the two settings above; they last for the connection's life or until
// changed again. The page cache is not among them: the import raises it for its commits alone
// and gives it up once imports stop (archive/import.hpp), while the explorer's games, written one
// per transaction, gained nothing measurable from a larger cache that an idle service would then
// have kept.
[[nodiscard]] SqliteResult<void> use_bulk_write_settings(Connection& connection);

}  // namespace pellucor::archive
