// Import batches and their checkpoints. A batch is at most 128 source games of one source,
// prepared without touching the archive and committed in one transaction together with its
// checkpoint row in `automatic_import_batches`: a batch is in the archive with its row, or not at
// all. A resumed job loads its rows, replays them against its sources (skipping those games
// without building them) and goes on with the next batch number; the rows are also what the
// report's counters are summed from.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/import.hpp"
#include "archive/sqlite.hpp"
#include "import/scid_source.hpp"
#include "import/stats.hpp"
#include "import/turn.hpp"
#include "pgn/tokenizer.hpp"

namespace pellucor::import {

inline constexpr std::uint64_t kBatchGames = 128;
// Games whose main line has fewer half-moves are discarded.
inline constexpr std::uint64_t kMinMainLinePlies = 4;

inline constexpr std::string_view kCreateCheckpointTable =
    "CREATE TABLE IF NOT EXISTS automatic_import_batches(job TEXT NOT NULL,batch INTEGER NOT "
    "NULL,stats TEXT NOT NULL,PRIMARY KEY(job,batch))";

inline constexpr std::string_view kMissingBatch = "Import checkpoint has a missing batch";
inline constexpr std::string_view kInvalidCheckpointSize = "Invalid import checkpoint batch size";
inline constexpr std::string_view kInvalidSavedBatchSize =
    "Invalid saved batch size; source retained";
inline constexpr std::string_view kSavedBatchExceedsSource =
    "Saved batch exceeds the source file; source retained";
inline constexpr std::string_view kPartialBatchNotAtEnd =
    "Partial saved batch does not end its source file; source retained";

struct ImportBatch {
  archive::PreparedImport prepared;  // the kept games and the discarded count
  std::uint64_t failed = 0;
  std::uint64_t deleted = 0;
  std::uint64_t consumed = 0;  // source games read for this batch, 0 … 128
};

// Up to 128 games of the stream: parsed games are kept (or discarded when too short), refused
// ones counted failed; a broken stream or a game that fails preparation fails the batch.
[[nodiscard]] std::expected<ImportBatch, std::string> prepare_pgn_batch(pgn::PgnReader& reader);
// The same over a 7z job's source. A Scid game is kept when its PGN text parses to exactly one
// game, else failed; a deleted entry counts as deleted; an unreadable index fails the batch.
[[nodiscard]] std::expected<ImportBatch, std::string> prepare_import_batch(ImportSource& source);

// Stores the batch's games and its checkpoint row in one transaction. A (job, batch) stored
// before answers its stored counters and imports nothing. Counters that do not add up to the
// games the batch consumed are refused (rolled back) so that a resume never skips wrong games.
[[nodiscard]] std::expected<Stats, archive::ArchiveError> commit_import_batch(
    archive::Connection& connection, std::string_view job, std::uint64_t batch,
    const ImportBatch& prepared);

// The job's rows in batch order, each checked (numbered 0, 1, …; readable; 1 … 128 games).
[[nodiscard]] std::expected<std::vector<Stats>, archive::ArchiveError> load_saved_batches(
    archive::Connection& connection, std::string_view job);
// All of the job's rows added up (no order or size checks).
[[nodiscard]] std::expected<Stats, archive::ArchiveError> sum_saved_batches(
    archive::Connection& connection, std::string_view job);

struct ReplayResult {
  std::uint64_t count = 0;  // saved batches this source accounted for
  Stats totals;
};
// Skips the games of the saved batches that lie in this source, checking that each saved batch
// fits it; stops without error where the source ended exactly before a batch.
[[nodiscard]] std::expected<ReplayResult, std::string> verify_saved_batches(
    std::span<const Stats> saved, pgn::PgnReader& reader, const WaitForTurn& turn);
[[nodiscard]] std::expected<ReplayResult, std::string> verify_saved_batches(
    std::span<const Stats> saved, ImportSource& source, const WaitForTurn& turn);

// Passes over up to n games of the source without building them; the number passed over.
[[nodiscard]] std::expected<std::uint64_t, std::string> skip_source_games(ImportSource& source,
                                                                          std::uint64_t n);

}  // namespace pellucor::import
