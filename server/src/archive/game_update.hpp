// Changing stored games under optimistic concurrency: an update replaces the document of the
// revision the client edited (refusing content already stored as another game), a delete removes
// the game of that revision, and, when the client moved the game elsewhere with its runs, only if
// the stored runs are exactly the ones it took.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/errors.hpp"
#include "archive/read_models.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::string_view kRevisionChanged = "Revision changed; refresh before editing";
inline constexpr std::string_view kIdenticalVersionExists =
    "An identical annotated version already exists";
inline constexpr std::string_view kRunsChangedDuringTransfer =
    "Analysis runs changed during transfer; source game was kept";

// (run id, run revision)
using RunRevisionPair = std::pair<std::string, std::uint64_t>;

// The updated game as stored, re-read before the commit; `models` store their rows of it.
[[nodiscard]] std::expected<Game, ArchiveError> update_game(Connection& connection,
                                                            std::string_view id,
                                                            std::uint64_t expected_revision,
                                                            Document document,
                                                            const ReadModels& models);

// {"deleted": id}
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> delete_game(
    Connection& connection, std::string_view id, std::uint64_t expected_revision,
    const std::optional<std::vector<RunRevisionPair>>& analysis_runs);

// A row of (id, revision) of `analysis_runs`; the error text of a negative revision.
[[nodiscard]] std::expected<RunRevisionPair, std::string> run_revision_row(const Statement& row);

}  // namespace pellucor::archive
