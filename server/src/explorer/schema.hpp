// The opening explorer's read model inside the archive database: its tables, indexes, the
// triggers that keep it in step with games, memberships and collections, the index-format
// version check and the trigger-kept progress counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/read_models.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::explorer {

inline constexpr int kExplorerIndexVersion = 1;

// Creates or repairs the explorer schema; the connection has foreign keys on. Returns SQLite's
// error (its message ends the archive open).
[[nodiscard]] archive::SqliteResult<void> ensure_explorer_schema(archive::Connection& connection);

// The explorer as a read model of the archive (archive/read_models.hpp): `ensure_explorer_schema`
// at every open, then `prepare_explorer_queries` once every schema is there. Its triggers follow
// games, memberships and collections, so it needs no more.
[[nodiscard]] archive::ReadModelSchema explorer_read_model_schema();

// The generation that the explorer's cached answers are kept under; nothing when it cannot be
// read (a file without the explorer's tables).
[[nodiscard]] std::optional<std::int64_t> read_generation(archive::Connection& connection);
// Raises the generation to at least `generation` + 1; false when the statement fails.
[[nodiscard]] bool raise_generation_past(archive::Connection& connection, std::int64_t generation);

}  // namespace pellucor::explorer
