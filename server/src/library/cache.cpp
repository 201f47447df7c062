// The library's answer cache (see cache.hpp).
#include "library/cache.hpp"

namespace pellucor::library {

namespace {

// Both statements run in a single execute call, so emptying the answers and raising the revision
// take effect together within the caller's transaction.
constexpr std::string_view kInvalidateCache =
    "DELETE FROM library_query_cache; UPDATE library_cache_state SET revision=revision+1 WHERE "
    "id=1;";
constexpr std::string_view kReadRevision = "SELECT revision FROM library_cache_state WHERE id=1";
// max() keeps the revision from ever going down. For example, with a stored revision of 5, passing
// 7 stores 8, while passing 3 leaves it at 5.
constexpr std::string_view kRevisionPast =
    "UPDATE library_cache_state SET revision=max(revision,?1+1) WHERE id=1";

}  // namespace

std::expected<void, archive::ArchiveError> invalidate_query_cache(archive::Connection& connection) {
  if (!connection.execute(kInvalidateCache))
    return archive::archive_failure(connection.last_error());
  return {};
}

std::optional<std::int64_t> read_cache_revision(archive::Connection& connection) {
  auto revision = connection.query_int(kReadRevision);
  // Any failure of the query, such as a missing table, returns nothing rather than an error.
  if (!revision) return std::nullopt;
  return *revision;
}

bool raise_cache_revision_past(archive::Connection& connection, std::int64_t revision) {
  auto statement = connection.prepare(kRevisionPast);
  // The checks short-circuit, so a failed prepare or bind stops before the statement is stepped.
  return statement && statement->bind(1, revision) && statement->step();
}

}  // namespace pellucor::library
