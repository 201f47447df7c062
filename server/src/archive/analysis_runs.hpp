// Stored engine-analysis runs of archived games: the checks every run passes, their insertion
// with a document (import, update, restore), the listings, the save of one run under its own
// revision, and the delete of runs, which also clears the shown run out of the browser's saved
// game. Every operation takes the connection its caller has locked; save and delete run in one
// transaction of their own, insertion inside the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/errors.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::size_t kMaxRunIdBytes = 128;
inline constexpr std::size_t kMaxRunMetadataBytes = 65536;
inline constexpr std::size_t kMaxRunPayloadBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxGameAnalysisEntries = 10001;
inline constexpr std::size_t kMaxRunsPerDelete = 1000;
inline constexpr std::uint64_t kMaxRunRevision = 9223372036854775807ULL;

inline constexpr std::string_view kInvalidAnalysisRun = "Invalid analysis run";
inline constexpr std::string_view kInvalidAnalysisDetails =
    "Invalid analysis results or engine details";
inline constexpr std::string_view kRunIdHasDifferentResults =
    "An analysis run ID already has different results";
inline constexpr std::string_view kInvalidAnalysisRevision = "Invalid analysis revision";
inline constexpr std::string_view kRunChangedReload = "Analysis run changed; reload before saving";
inline constexpr std::string_view kRunChangedRefresh =
    "Analysis run changed; refresh before deleting";
inline constexpr std::string_view kArchiveGameNotFound = "Archive game was not found";
inline constexpr std::string_view kAnalysisRunNotFound = "Analysis run was not found";
inline constexpr std::string_view kSelectRunCount = "Select between 1 and 1000 analysis runs";
inline constexpr std::string_view kDuplicateRunIds = "Duplicate analysis run IDs";
inline constexpr std::string_view kLegacyRunPrefix = "legacy-";

// A run checked and ready for insertion: metadata and payload as compact, key-ordered JSON text
// (equal values give byte-identical texts, which insertion relies on).
struct PreparedRun {
  std::string id;
  std::string metadata;
  std::string payload;
  std::uint64_t revision = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const PreparedRun&, const PreparedRun&) = default;
};

// (run id, run revision): the entries of a run delete and of a game delete's run check.
using RunRevision = std::pair<std::string, std::uint64_t>;

[[nodiscard]] std::expected<void, ArchiveError> validate_analysis_run(
    std::string_view run_id, const nlohmann::json& metadata, const nlohmann::json& payload);

[[nodiscard]] std::expected<PreparedRun, ArchiveError> import_run_entry(const Run& run);

// Inside the caller's transaction: a run already stored with the same texts is skipped (its
// revision and time stay), one with other texts is a conflict, a new one is inserted.
[[nodiscard]] std::expected<void, ArchiveError> insert_analysis_runs(
    Connection& connection, std::string_view game_id, const std::vector<PreparedRun>& runs);

// Prepares every run first (nothing inserted when one fails), then inserts them.
[[nodiscard]] std::expected<void, ArchiveError> store_document_runs(Connection& connection,
                                                                    std::string_view game_id,
                                                                    const std::vector<Run>& runs);

// Payloads included, newest first (ties by id); an unknown game gives the empty list.
[[nodiscard]] std::expected<std::vector<Run>, ArchiveError> list_analysis_runs(
    Connection& connection, std::string_view game_id);

[[nodiscard]] std::expected<Run, ArchiveError> get_analysis_run(Connection& connection,
                                                                std::string_view game_id,
                                                                std::string_view run_id);

// {"runs": [{"created_at","id","metadata","revision"}, ...]}, newest first.
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> list_analysis_run_summaries(
    Connection& connection, std::string_view game_id);

// `expected_revision` 0 asks for a new run; otherwise it must equal the stored revision.
[[nodiscard]] std::expected<Run, ArchiveError> save_analysis_run(
    Connection& connection, std::string_view game_id, std::string_view run_id,
    std::uint64_t expected_revision, const nlohmann::json& metadata, const nlohmann::json& payload);

// {"deleted": count, "game": the game afterwards (key-ordered value)}.
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> delete_analysis_runs(
    Connection& connection, std::string_view game_id, const std::vector<RunRevision>& runs);

}  // namespace pellucor::archive
