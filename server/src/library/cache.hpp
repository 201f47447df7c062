// The library's answer cache inside the archive database: the cached answers (facets.hpp) and the
// revision that browsers keep them under. The triggers on `games` empty it and raise the revision
// on every game write; the writes that no trigger sees (collections, memberships, a restored file)
// come through here, once per write, inside the writer's transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::library {

// Empties the cached answers and raises the revision by one.
[[nodiscard]] std::expected<void, archive::ArchiveError> invalidate_query_cache(
    archive::Connection& connection);

// The revision; nothing when it cannot be read (a file without the library's tables).
[[nodiscard]] std::optional<std::int64_t> read_cache_revision(archive::Connection& connection);

// Raises the revision to at least `revision` + 1; false when the statement fails.
[[nodiscard]] bool raise_cache_revision_past(archive::Connection& connection,
                                             std::int64_t revision);

}  // namespace pellucor::library
