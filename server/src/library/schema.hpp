// The library's read model inside the archive database: the card table, its dirty list, the
// answer cache and its revision, the twelve card indexes, the six triggers on `games` that keep
// them in step, and the one-time migrations, each guarded by a marker table.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::library {

// The four card expressions. Indexes serve a query only when it uses the same expression text,
// so the filters and facets must use these constants character for character.
inline constexpr std::string_view kEcoExpression =
    "CASE WHEN trim(coalesce(json_extract(summary,'$.eco'),'')) IN ('?','-') THEN '' ELSE "
    "upper(trim(coalesce(json_extract(summary,'$.eco'),''))) END";
inline constexpr std::string_view kOpeningNameExpression =
    "coalesce((SELECT description FROM eco_openings WHERE "
    "eco=upper(trim(coalesce(json_extract(summary,'$.eco'),'')))), '')";
inline constexpr std::string_view kSourceExpression =
    "coalesce(nullif((CASE WHEN trim(coalesce(json_extract(summary,'$.source'),'')) IN "
    "('?','-','?\??\?.?\?.?\?','?\??\?-?\?-?\?') THEN '' ELSE "
    "trim(coalesce(json_extract(summary,'$.source'),'')) END),''),(CASE WHEN "
    "trim(coalesce(json_extract(summary,'$.venue'),'')) IN "
    "('?','-','?\??\?.?\?.?\?','?\??\?-?\?-?\?') "
    "THEN '' ELSE trim(coalesce(json_extract(summary,'$.venue'),'')) END))";
inline constexpr std::string_view kDateExpression =
    "CASE WHEN trim(coalesce(json_extract(summary,'$.playedAt'),'')) IN "
    "('?','-','?\??\?.?\?.?\?','?\??\?-?\?-?\?') THEN '' ELSE "
    "replace(trim(coalesce(json_extract(summary,'$.playedAt'),'')),'.','-') END";

// Creates what is missing, runs the due migrations and marks missing or stale cards dirty; safe
// to run at every open and after a restore. Runs the payload schema step first.
[[nodiscard]] std::expected<void, archive::ArchiveError> ensure_library_schema(
    archive::Connection& connection);

// The triggers `ensure_library_schema` keeps on the store's tables.
[[nodiscard]] std::vector<std::string> library_trigger_names();

}  // namespace pellucor::library
