// The explorer's status object (how far indexing has come) and the rebuild that queues every
// game again.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::explorer {

inline constexpr std::int64_t kProgressVersion = 1;
inline constexpr std::int64_t kStatusVersion = 1;

// {complete, failed, generation, indexed, pending, progress_version, total,
//  unsupported_variants, version}; a missing row or a negative value is `archive_failed`.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> explorer_status(
    archive::Connection& connection);

// Marks every indexed game pending, queues every game and raises the generation in one
// transaction; then answers the status.
[[nodiscard]] std::expected<nlohmann::json, archive::ArchiveError> rebuild_explorer_index(
    archive::Connection& connection);

}  // namespace pellucor::explorer
