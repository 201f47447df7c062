// Explorer status and rebuild (see status.hpp).
#include "explorer/status.hpp"

#include <array>
#include <charconv>

namespace pellucor::explorer {

namespace {

constexpr std::string_view kSelectGeneration = "SELECT generation FROM explorer_state WHERE id=1";
constexpr std::string_view kSelectProgress =
    "SELECT total,indexed,pending,unsupported,failed FROM explorer_progress WHERE id=1";
constexpr std::string_view kRebuild =
    "UPDATE explorer_games SET status='pending';INSERT OR IGNORE INTO explorer_queue SELECT id "
    "FROM games;UPDATE explorer_state SET generation=generation+1;";

// A stored counter must read as a non-negative integer: its text form has digits only, so a
// fraction, a negative number, text or NULL is refused.
std::optional<std::int64_t> counter(const archive::Statement& statement, int column) {
  // from_chars also refuses a leading '+', values beyond the int64 range, and text like "3.0" from
  // a REAL column, since its end then falls short of the text's end.
  if (statement.column_is_null(column)) return std::nullopt;
  const std::string text = statement.column_text(column);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || error != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<nlohmann::json, archive::ArchiveError> explorer_status(
    archive::Connection& connection) {
  std::int64_t generation = 0;
  {
    // Each lease lives in its own block, so it is let go before the next query.
    auto lease = connection.cached(kSelectGeneration);
    if (!lease) return archive::archive_failure(lease);
    archive::Statement& select = **lease;
    auto row = select.step();
    // A failed step and a missing row both become archive_failure.
    if (!row || !*row) return archive::archive_failure(row);
    auto value = counter(select, 0);
    if (!value) return archive::archive_failure();
    generation = *value;
  }
  std::array<std::int64_t, 5> counts{};
  {
    auto lease = connection.cached(kSelectProgress);
    if (!lease) return archive::archive_failure(lease);
    archive::Statement& select = **lease;
    auto row = select.step();
    if (!row || !*row) return archive::archive_failure(row);
    for (int i = 0; i < 5; ++i) {
      auto value = counter(select, i);
      if (!value) return archive::archive_failure();
      counts[static_cast<std::size_t>(i)] = *value;
    }
  }
  const auto [total, indexed, pending, unsupported, failed_games] = counts;
  nlohmann::json status = nlohmann::json::object();
  // Unsupported variants do not keep the index from being complete; only queued or failed games
  // do.
  status["complete"] = pending == 0 && failed_games == 0;
  status["failed"] = failed_games;
  status["generation"] = generation;
  status["indexed"] = indexed;
  status["pending"] = pending;
  status["progress_version"] = kProgressVersion;
  status["total"] = total;
  status["unsupported_variants"] = unsupported;
  status["version"] = kStatusVersion;
  return status;
}

std::expected<nlohmann::json, archive::ArchiveError> rebuild_explorer_index(
    archive::Connection& connection) {
  {
    auto transaction = archive::Transaction::begin(connection);
    if (!transaction) return archive::archive_failure(transaction);
    // The transaction makes the rebuild all or nothing. Setting every row pending removes its
    // count through the row triggers, and each newly queued game raises pending through the queue
    // trigger.
    if (!connection.execute(kRebuild)) return archive::archive_failure(connection.last_error());
    if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  }
  // Read after the transaction's block has closed.
  return explorer_status(connection);
}

}  // namespace pellucor::explorer
