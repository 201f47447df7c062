// The archive overview: counts of games, favourites, collections and memberships, games by
// category, and the disk use of the database and its side files.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

// The category count query, built from the same expression text as its index.
[[nodiscard]] std::string category_count_sql();
inline constexpr std::string_view kFavoriteCountSql =
    "SELECT count(*) FROM games WHERE json_extract(document,'$.record.favorite')=1";

// Runs under the archive lock. The answer object's keys come out in byte order when written.
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> archive_stats(Connection& connection);

}  // namespace pellucor::archive
