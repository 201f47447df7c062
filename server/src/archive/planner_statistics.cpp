// Planner statistics (see planner_statistics.hpp).
#include "archive/planner_statistics.hpp"

#include <charconv>
#include <string>

namespace pellucor::archive {

namespace {

// Below this many rows a full scan costs less than any plan choice can save.
constexpr std::int64_t kSmallTableRows = 100;

std::string limit_pragma() {
  return "PRAGMA analysis_limit=" + std::to_string(kAnalysisLimit) + ";";
}

}  // namespace

SqliteResult<void> analyze_archive(Connection& connection) {
  return connection.execute(limit_pragma() + "ANALYZE;");
}

SqliteResult<std::optional<std::int64_t>> analysed_rows(Connection& connection,
                                                        std::string_view table,
                                                        std::string_view index) {
  auto exists = connection.query_int(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='sqlite_stat1')");
  if (!exists) return std::unexpected(exists.error());
  // sqlite_stat1 exists only once an analysis has run; its absence is reported as nullopt, not as
  // an error.
  if (*exists == 0) return std::optional<std::int64_t>{};
  auto statement = connection.prepare("SELECT stat FROM sqlite_stat1 WHERE tbl=?1 AND idx=?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, table); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind(2, index); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  // The stat text starts with the row count, then one average per indexed column.
  const std::string stat = statement->column_text(0);
  std::int64_t rows = 0;
  const auto [end, error] = std::from_chars(stat.data(), stat.data() + stat.size(), rows);
  // Stat text that does not start with a number counts as never analysed.
  if (error != std::errc{} || end == stat.data()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{rows};
}

bool statistics_stale(std::optional<std::int64_t> analysed, std::int64_t rows) {
  const std::int64_t before = analysed.value_or(0);
  const std::int64_t change = rows > before ? rows - before : before - rows;
  // Examples: analysed 1000, now 1300: change 300 > 100 and 1200 > 1000, so stale. Analysed 1000,
  // now 1200: 800 ≤ 1000, so not stale. nullopt counts as 0, so 50 rows give a change of 50 (not
  // stale) and 150 rows are stale.
  return change > kSmallTableRows && change * 4 > before;
}

SqliteResult<void> optimize_before_close(Connection& connection) {
  return connection.execute(limit_pragma() + "PRAGMA optimize;");
}

}  // namespace pellucor::archive
