// Planner statistics (the sqlite_stat1 table). Without them SQLite takes every index to be
// equally selective, and the explorer's fixed statement walks every ready game through the
// status index instead of looking the position up: a query for a position found in one game
// grows with the archive (about 0.2 s at 10,000 games, seconds at a million). The analysis is
// bounded (`kAnalysisLimit` rows sampled per index), so it costs a fraction of a second whatever
// the archive's size, and runs without the user doing anything: when the explorer's backlog has
// been worked off and the indexed set has grown or shrunk by a quarter since the last analysis,
// and through SQLite's own optimize pragma when the archive connection closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/sqlite.hpp"

namespace pellucor::archive {

// Rows sampled per index; SQLite's documented suggestion for a bounded analysis is 100 to 1000.
inline constexpr std::int64_t kAnalysisLimit = 1000;

// Analyses every table and index of the database, each index sampled at most `kAnalysisLimit`
// rows. Runs under the archive lock, outside any transaction.
[[nodiscard]] SqliteResult<void> analyze_archive(Connection& connection);

// The row count the last analysis recorded for `index` of `table`; nullopt when the index has
// never been analysed (or the database has no statistics at all).
[[nodiscard]] SqliteResult<std::optional<std::int64_t>> analysed_rows(Connection& connection,
                                                                      std::string_view table,
                                                                      std::string_view index);

// True when statistics taken at `analysed` rows no longer describe `rows`: never taken, or
// the table has grown or shrunk by more than a quarter (and by more than a few rows, so a small
// archive is not analysed after every game).
[[nodiscard]] bool statistics_stale(std::optional<std::int64_t> analysed, std::int64_t rows);

// SQLite's optimize pragma, bounded the same way: re-analyses the tables whose statistics this
// connection's queries found missing or out of date. Meant for the moment before the connection
// closes.
[[nodiscard]] SqliteResult<void> optimize_before_close(Connection& connection);

}  // namespace pellucor::archive
