// The archive connection's log settings while it writes in bulk: an import's commits, and the
// explorer's indexing while its queue holds a backlog of games. Both writers share the one
// archive connection, so they share one set of settings and neither undoes what the other set.
#pragma once

#include <cstdint>

#include "archive/sqlite.hpp"

namespace pellucor::archive {

// A checkpoint copies the pages of the write-ahead log into the database file and syncs it, in
// the commit that takes the log past this many pages; the next transaction then writes the log
// from its start again. So the log never holds much more than this plus one transaction, and that
// is what a full disk must find room for: while the log cannot be checkpointed nothing frees its
// space, and every write goes to its end. An import commit changes a page of every index with
// random keys (game ids, fingerprints, the library's and the explorer's) for most of its games: a
// request of a thousand games into an archive of 100,000 writes about 8,500 pages (34 MiB) of
// log, an explorer game a few hundred. At 4096 pages nearly every such import commit ran a
// checkpoint of its own, copying the same index pages again each time; at 65,536 pages (256 MiB)
// the log of an import or of the explorer's backlog grew to a quarter of a gigabyte, more than the
// archive it held, and on a full disk the explorer's games used up any space the user freed within
// seconds. 8192 pages (32 MiB) keep the log within tens of megabytes and still let a checkpoint
// copy the pages of several explorer games or smaller import commits once.
inline constexpr std::int64_t kBulkWriteCheckpointPages = 8192;

// Once a checkpoint has emptied the log, the file is cut back to this size rather than keeping
// the size of the largest log until the archive closes.
inline constexpr std::int64_t kBulkWriteLogLimitBytes = 32 * 1024 * 1024;

// Gives `connection` the two settings above; they last for the connection's life or until
// changed again. The page cache is not among them: the import raises it for its commits alone
// and gives it up once imports stop (archive/import.hpp), while the explorer's games, written one
// per transaction, gained nothing measurable from a larger cache that an idle service would then
// have kept.
[[nodiscard]] SqliteResult<void> use_bulk_write_settings(Connection& connection);

}  // namespace pellucor::archive
