// Indexing one game for the opening explorer, in the three steps the worker runs on blocking
// threads: take the next queued game (reads the archive under its lock), parse it (no database),
// write its rows (one short transaction under the lock, checked against the game's revision and
// fingerprint so work on a game that changed meanwhile is dropped).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "archive/errors.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::explorer {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusUnsupportedVariant = "unsupported_variant";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr std::string_view kMalformedPgn = "Cannot index malformed PGN";
inline constexpr std::string_view kEmptyPgn = "Cannot index empty PGN";
inline constexpr std::string_view kOneGameOnly = "Indexed document must contain one game";
inline constexpr std::string_view kInvalidTags = "Invalid indexed PGN tags";
inline constexpr std::string_view kMoveLimit = "Indexed game exceeds move limit";
inline constexpr std::string_view kIllegalMove = "Illegal indexed PGN move";

inline constexpr std::uint64_t kMaxIndexedPlies = 10000;

struct QueuedGame {
  std::string game_id;
  std::int64_t revision = 0;
  std::string fingerprint;
  archive::Document document;
  // The stored binary moves; absent when the document still carries its PGN text.
  std::optional<std::string> moves;
  // Set when the game's own stored data cannot be read (its document is not valid JSON, or its
  // payload row is missing). Retrying cannot help such a game, so it is written as failed and
  // leaves the queue instead of holding up every game behind it.
  std::optional<archive::ArchiveError> unreadable;
};

// (position key, uci, san); a position-only row has empty uci and san.
using PositionRow = std::tuple<std::string, std::string, std::string>;

struct IndexedGame {
  std::string status;  // kStatusReady or kStatusUnsupportedVariant
  std::map<std::string, std::string> tags;
  std::set<PositionRow> rows;
};

using ParseResult = std::expected<IndexedGame, archive::ArchiveError>;

// Nothing when the queue is empty. SQL failures are `archive_failed` and leave the archive as
// it was; the game stays queued.
[[nodiscard]] std::expected<std::optional<QueuedGame>, archive::ArchiveError>
take_next_explorer_game(archive::Connection& connection);

// The binary path: the document's tags and the main line of the stored moves.
[[nodiscard]] ParseResult explorer_variant_status(const archive::Document& document,
                                                  std::string_view moves);
// The PGN path: the document's one PGN game, its tags overlaid by the document's metadata.
[[nodiscard]] ParseResult parse_indexed_game(const archive::Document& document);
// The parse step the worker runs: the binary path when moves are stored, else the PGN path; an
// unreadable game gives its error.
[[nodiscard]] ParseResult parse_queued_game(const QueuedGame& game);

// Writes the game's rows, or status `failed` for an error. A game that changed or went away
// since it was taken is left alone (success, nothing written).
[[nodiscard]] std::expected<void, archive::ArchiveError> index_explorer_game(
    archive::Connection& connection, std::string_view game_id, std::int64_t revision,
    std::string_view fingerprint, const ParseResult& parsed);

// The write step as the worker runs it: `index_explorer_game` for the game it took.
[[nodiscard]] std::expected<void, archive::ArchiveError> write_indexed_game(
    archive::Connection& connection, const QueuedGame& game, const ParseResult& parsed);

// What `begin_backlog_settings` replaced, for `end_backlog_settings` to restore.
struct ConnectionSettings {
  std::int64_t autocheckpoint = 0;
};

// The archive connection's settings while the worker works off a backlog. A game's write is one
// transaction of a few hundred pages, most of them leaves of the position index far apart from
// each other. With a checkpoint whenever the log holds 1,000 pages, every few games a checkpoint
// wrote the log's pages into the database and flushed it. During a backlog the connection has the
// archive's bulk-write log settings, the ones an import's commits use (archive/bulk_writes.hpp);
// once the queue is empty, the checkpoint interval goes back to what it was, the cached pages are
// freed and the log is checkpointed and truncated, so an idle service keeps neither the memory nor
// the file. Every commit is still flushed (synchronous=FULL, as everywhere in the archive). A page
// cache larger than the default 2 MB spared each game some 70 reads from the file system's cache
// but no measurable time, so the backlog keeps the default.
[[nodiscard]] archive::SqliteResult<ConnectionSettings> begin_backlog_settings(
    archive::Connection& connection);
[[nodiscard]] archive::SqliteResult<void> end_backlog_settings(archive::Connection& connection,
                                                               const ConnectionSettings& before);

[[nodiscard]] archive::SqliteResult<void> bump_explorer_generation(archive::Connection& connection);

// Analyses the archive for the query planner when the indexed set has grown or shrunk by a
// quarter since the last analysis (or was never analysed); true when it did. The worker calls it
// each time it has worked off a backlog, when every game of the archive has been indexed.
[[nodiscard]] std::expected<bool, archive::ArchiveError> refresh_explorer_statistics(
    archive::Connection& connection);

}  // namespace pellucor::explorer
