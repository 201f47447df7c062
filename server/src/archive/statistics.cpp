// Archive statistics (see statistics.hpp).
#include "archive/statistics.hpp"

#include <nlohmann/json.hpp>

#include "archive/schema.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"

namespace pellucor::archive {

namespace {

// A size that could not be determined is null in the answer.
struct FileSize {
  bool known = false;
  std::uint64_t bytes = 0;
};

// An empty path or one that is not valid UTF-8 gives an unknown size. A missing file counts as
// known and zero bytes, so an absent log reads as 0 rather than null. A directory, or any other
// stat failure, stays unknown.
FileSize file_size(const std::string& path) {
  if (path.empty() || !json::is_valid_utf8(path)) return {};
  auto status = platform::status_follow(path);
  if (!status) {
    if (status.error().code == ENOENT) return {true, 0};
    return {};
  }
  if (status->kind == platform::EntryKind::directory) return {};
  return {true, status->size};
}

nlohmann::json size_value(const FileSize& size) {
  return size.known ? nlohmann::json(size.bytes) : nlohmann::json(nullptr);
}

}  // namespace

std::string category_count_sql() {
  std::string sql = "SELECT ";
  sql += kCategoryExpression;
  sql += " AS category,count(*) FROM games GROUP BY category";
  return sql;
}

std::expected<nlohmann::json, ArchiveError> archive_stats(Connection& connection) {
  auto count = [&](std::string_view sql) -> std::expected<std::uint64_t, ArchiveError> {
    auto value = connection.query_int(sql);
    if (!value || *value < 0) return archive_failure(value);
    return static_cast<std::uint64_t>(*value);
  };
  auto games = count("SELECT count(*) FROM games");
  if (!games) return std::unexpected(games.error());
  auto collections = count("SELECT count(*) FROM collections");
  if (!collections) return std::unexpected(collections.error());
  auto memberships = count("SELECT count(*) FROM memberships");
  if (!memberships) return std::unexpected(memberships.error());
  auto favorites = count(kFavoriteCountSql);
  if (!favorites) return std::unexpected(favorites.error());

  nlohmann::json categories = nlohmann::json::object();
  {
    auto statement = connection.prepare(category_count_sql());
    if (!statement) return archive_failure(statement);
    while (true) {
      auto row = statement->step();
      if (!row) return archive_failure(row);
      if (!*row) break;
      // GROUP BY yields each category once, so no key is overwritten. A NULL category reads as the
      // empty-string key, because `column_text` returns an empty string for NULL.
      categories[statement->column_text(0)] = static_cast<std::uint64_t>(statement->column_int(1));
    }
  }
  auto page_size = count("PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto page_count = count("PRAGMA page_count");
  if (!page_count) return std::unexpected(page_count.error());
  auto freelist = count("PRAGMA freelist_count");
  if (!freelist) return std::unexpected(freelist.error());

  // Once the database was moved or deleted (with its data directory, perhaps made anew by
  // another service), the files at its path are not this archive's: their sizes say nothing of it.
  const bool moved = connection.file_has_moved();
  // An empty name makes all three sizes unknown. This also covers a temporary database, which has
  // no file name.
  const std::string database = moved ? std::string() : connection.main_file_name();
  const auto database_bytes = file_size(database);
  const auto wal_bytes =
      database.empty() ? FileSize{} : file_size(std::string(database).append(kWalSuffix));
  const auto shm_bytes =
      database.empty() ? FileSize{} : file_size(std::string(database).append(kShmSuffix));
  // The total is known only when all three parts are. For example, a 4096-byte database, a missing
  // log (0) and a 32768-byte index give 36864; one unknown part makes the total null.
  FileSize total;
  if (database_bytes.known && wal_bytes.known && shm_bytes.known) {
    total = {true, database_bytes.bytes + wal_bytes.bytes + shm_bytes.bytes};
  }

  nlohmann::json answer = nlohmann::json::object();
  // Both byte figures are pages times the page size. For example, 4096 × 250 pages gives 1024000
  // allocated bytes, and 4096 × 10 free pages gives 40960 reusable bytes.
  answer["allocated_bytes"] = *page_size * *page_count;
  answer["categories"] = std::move(categories);
  answer["collections"] = *collections;
  answer["database_bytes"] = size_value(database_bytes);
  answer["favorites"] = *favorites;
  answer["games"] = *games;
  answer["memberships"] = *memberships;
  answer["reusable_bytes"] = *page_size * *freelist;
  answer["schema_version"] = kArchiveSchemaVersion;
  answer["shared_memory_bytes"] = size_value(shm_bytes);
  answer["total_bytes"] = size_value(total);
  answer["wal_bytes"] = size_value(wal_bytes);
  return answer;
}

}  // namespace pellucor::archive
