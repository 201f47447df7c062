// Import batches and checkpoints (see batches.hpp).
#include "import/batches.hpp"

#include <utility>
#include <variant>

#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "import/pgn_count.hpp"
#include "pgn/reader.hpp"

namespace pellucor::import {

namespace {

using archive::ArchiveError;

// Wraps a message as an invalid-request archive error; the checkpoint readers use it for rows that
// are out of order, unreadable or of an impossible size.
std::unexpected<ArchiveError> invalid(std::string_view message) {
  return std::unexpected(ArchiveError{archive::kCodeInvalidRequest, std::string(message)});
}

// Reads one counter from the summary that insert_prepared_game returns. A missing key, a negative
// integer or any non-integer gives 0, so {"imported":5} gives 5 and {"imported":-3} gives 0; such
// a 0 can then leave the counters short of the games consumed, which commit_import_batch refuses.
std::uint64_t summary_count(const nlohmann::json& summary, const char* key) {
  const auto found = summary.find(key);
  if (found == summary.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return 0;
}

// The statement is CREATE TABLE IF NOT EXISTS, so each entry point below runs it first and a fresh
// archive gets the table on first use.
std::expected<void, ArchiveError> create_table(archive::Connection& connection) {
  if (!connection.execute(kCreateCheckpointTable)) {
    return archive::archive_failure(connection.last_error());
  }
  return {};
}

// Short games dropped and counted, the rest prepared for storage.
std::expected<ImportBatch, std::string> finish_batch(ImportBatch batch,
                                                     std::vector<pgn::ParsedGame> games) {
  // Pairs whose main line has under kMinMainLinePlies plies are dropped. For example, 125 parsed
  // games with 5 of them under 4 plies leave 120 pairs and discarded 5.
  auto pairs = archive::document_from_parsed_game(std::move(games));
  const std::size_t before = pairs.size();
  std::erase_if(pairs, [](const auto& pair) { return pair.second.plies < kMinMainLinePlies; });
  const std::uint64_t discarded = before - pairs.size();
  // When no game is left, prepare_game is skipped, and the batch goes on with only its consumed,
  // failed, deleted and discarded counts.
  if (pairs.empty()) {
    batch.prepared.discarded = discarded;
    return batch;
  }
  auto prepared = archive::prepare_game(std::move(pairs), archive_service::archive_read_models());
  if (!prepared) return std::unexpected(prepared.error().message);
  batch.prepared = std::move(*prepared);
  // Set after the move, because assigning the prepared import replaces the whole member, discarded
  // count included.
  batch.prepared.discarded = discarded;
  return batch;
}

std::expected<ImportBatch, std::string> prepare_scid_batch(ScidSetReader& reader) {
  ImportBatch batch;
  std::vector<pgn::ParsedGame> games;
  // Each consumed entry lands in exactly one of deleted, failed or the parsed games. The end entry
  // is not counted, so a set of 300 entries yields batches of 128, 128 and 44.
  while (batch.consumed < kBatchGames) {
    auto next = read_next_scid_game(reader);
    if (!next) return std::unexpected(std::move(next.error()));
    if (next->kind == ScidEntryKind::end) break;
    ++batch.consumed;
    switch (next->kind) {
      case ScidEntryKind::deleted:
        ++batch.deleted;
        break;
      case ScidEntryKind::failed:
        ++batch.failed;
        break;
      case ScidEntryKind::game: {
        auto parsed = pgn::parse_pgn_games(next->pgn);
        // Text that parses to no game or to several games counts as one failed entry, not as
        // several games.
        if (parsed && parsed->size() == 1) {
          games.push_back(std::move(parsed->front()));
        } else {
          ++batch.failed;
        }
        break;
      }
      // Reached only for the switch to name every kind; the end entry has already left the loop.
      case ScidEntryKind::end:
        break;
    }
  }
  return finish_batch(std::move(batch), std::move(games));
}

// Replays saved batches over any source that can skip games.
template <typename Skip>
std::expected<ReplayResult, std::string> replay(std::span<const Stats> saved,
                                                const WaitForTurn& turn, Skip skip) {
  // The skip callback answers how many games it passed over. Each saved batch waits for its turn
  // first, and a refused turn ends the replay with that error.
  ReplayResult result;
  for (const Stats& batch : saved) {
    if (auto ready = turn(); !ready) return std::unexpected(ready.error());
    const std::uint64_t games = stats_sum(batch);
    if (games < 1 || games > kBatchGames) {
      return std::unexpected(std::string(kInvalidSavedBatchSize));
    }
    auto skipped = skip(games);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    // Nothing left in this source means it ended exactly before this batch; the batches not yet
    // counted belong to the job's later sources.
    if (*skipped == 0) return result;
    if (*skipped != games) return std::unexpected(std::string(kSavedBatchExceedsSource));
    ++result.count;
    result.totals += batch;
    // A batch under 128 games is made only where its source ended, so it has to be the last one
    // here. With saved batches of 128, 128 and 40 over a 296-game file, skip(1) answers 0 and the
    // count is 3; with a 300-game file it answers 1 and the replay fails.
    if (games < kBatchGames) {
      auto more = skip(1);
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more != 0) return std::unexpected(std::string(kPartialBatchNotAtEnd));
      return result;
    }
  }
  return result;
}

}  // namespace

std::expected<ImportBatch, std::string> prepare_pgn_batch(pgn::PgnReader& reader) {
  ImportBatch batch;
  std::vector<pgn::ParsedGame> games;
  // A stream failure fails the whole batch, and the games already read are dropped with it. The
  // end of the source is not counted as consumed.
  while (batch.consumed < kBatchGames) {
    auto item = pgn::stream_pgn_games(reader);
    if (std::holds_alternative<pgn::EndOfPgnSource>(item)) break;
    if (auto* failure = std::get_if<pgn::PgnStreamFailure>(&item)) {
      return std::unexpected(failure->error.message);
    }
    ++batch.consumed;
    if (auto* game = std::get_if<pgn::ParsedGame>(&item)) {
      games.push_back(std::move(*game));
    } else {
      // Any other stream item is a game the reader refused; it counts as consumed and failed.
      ++batch.failed;
    }
  }
  return finish_batch(std::move(batch), std::move(games));
}

std::expected<ImportBatch, std::string> prepare_import_batch(ImportSource& source) {
  // Any source that is not a PGN reader is taken as a Scid set reader.
  if (auto* pgn = std::get_if<pgn::PgnReader>(&source)) return prepare_pgn_batch(*pgn);
  return prepare_scid_batch(std::get<ScidSetReader>(source));
}

// PGN skip errors are turned into their message text, so both kinds of source fail with a plain
// string.
std::expected<std::uint64_t, std::string> skip_source_games(ImportSource& source, std::uint64_t n) {
  if (auto* pgn = std::get_if<pgn::PgnReader>(&source)) {
    auto skipped = skip_pgn_games(*pgn, n);
    if (!skipped) return std::unexpected(skipped.error().message);
    return *skipped;
  }
  return skip_scid_games(std::get<ScidSetReader>(source), n);
}

std::expected<Stats, ArchiveError> commit_import_batch(archive::Connection& connection,
                                                       std::string_view job, std::uint64_t batch,
                                                       const ImportBatch& prepared) {
  // The table is created before the transaction begins.
  if (auto created = create_table(connection); !created) return std::unexpected(created.error());
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  {
    auto select =
        connection.prepare("SELECT stats FROM automatic_import_batches WHERE job=?1 AND batch=?2");
    if (!select || !select->bind(1, job) || !select->bind(2, static_cast<std::int64_t>(batch))) {
      return archive::archive_failure(connection.last_error());
    }
    auto row = select->step();
    if (!row) return archive::archive_failure(row);
    // A row already stored under this job and batch number means the batch was committed before,
    // so its stored counters are answered instead of importing it a second time.
    if (*row) {
      auto stored = read_import_stats(select->column_text(0));
      if (!stored) return invalid(archive::kInvalidArchiveJson);
      return *stored;  // the transaction rolls back; nothing of this batch is imported
    }
  }
  auto summary = archive::insert_prepared_game(connection, prepared.prepared, std::nullopt,
                                               archive_service::archive_read_models());
  if (!summary) return std::unexpected(summary.error());
  // Imported, duplicates and discarded come from the insert summary; failed and deleted come from
  // the batch itself, because their games never reach the insert.
  const Stats stats{
      .imported = summary_count(*summary, "imported"),
      .duplicates = summary_count(*summary, "duplicates"),
      .failed = prepared.failed,
      .discarded = summary_count(*summary, "discarded"),
      .deleted = prepared.deleted,
  };
  // A row whose counters do not match the games consumed would make a resumed job skip the
  // wrong number of source games; such a batch is never committed.
  if (stats_sum(stats) != prepared.consumed || prepared.consumed == 0 ||
      prepared.consumed > kBatchGames ||
      stats.imported + stats.duplicates != prepared.prepared.games.size()) {
    // Returning before commit drops the transaction, so the games just inserted do not stay. For
    // example, 128 consumed as 100 imported, 20 duplicates, 5 discarded, 2 failed and 1 deleted
    // passes only when 120 games were prepared.
    return archive::archive_failure();
  }
  // The values follow the table's column order: job, batch, stats. The primary key on (job, batch)
  // turns a second row for the same pair into a failed insert.
  auto insert = connection.prepare("INSERT INTO automatic_import_batches VALUES(?1,?2,?3)");
  if (!insert || !insert->bind(1, job) || !insert->bind(2, static_cast<std::int64_t>(batch)) ||
      !insert->bind(3, serialize_import_stats(stats)) || !insert->run()) {
    return archive::archive_failure(connection.last_error());
  }
  // The games and their checkpoint row become visible together only here; a failed commit is
  // reported as an archive failure.
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  return stats;
}

std::expected<std::vector<Stats>, ArchiveError> load_saved_batches(archive::Connection& connection,
                                                                   std::string_view job) {
  if (auto created = create_table(connection); !created) return std::unexpected(created.error());
  // ORDER BY batch lets the loop below demand batch numbers 0, 1, 2 and so on without gaps.
  auto select = connection.prepare(
      "SELECT batch,stats FROM automatic_import_batches WHERE job=?1 ORDER BY batch");
  if (!select || !select->bind(1, job)) return archive::archive_failure(connection.last_error());
  std::vector<Stats> saved;
  for (;;) {
    auto row = select->step();
    if (!row) return archive::archive_failure(row);
    if (!*row) break;
    // Rows numbered 0, 1 and 3 fail at the third row, where 3 is compared with the 2 rows already
    // kept.
    if (select->column_int(0) != static_cast<std::int64_t>(saved.size())) {
      return invalid(kMissingBatch);
    }
    auto stats = read_import_stats(select->column_text(1));
    if (!stats) return invalid(archive::kInvalidArchiveJson);
    const std::uint64_t games = stats_sum(*stats);
    if (games < 1 || games > kBatchGames) return invalid(kInvalidCheckpointSize);
    saved.push_back(*stats);
  }
  return saved;
}

std::expected<Stats, ArchiveError> sum_saved_batches(archive::Connection& connection,
                                                     std::string_view job) {
  if (auto created = create_table(connection); !created) return std::unexpected(created.error());
  // No ORDER BY and no size checks: only the totals matter here.
  auto select = connection.prepare("SELECT stats FROM automatic_import_batches WHERE job=?1");
  if (!select || !select->bind(1, job)) return archive::archive_failure(connection.last_error());
  Stats total;
  for (;;) {
    auto row = select->step();
    if (!row) return archive::archive_failure(row);
    if (!*row) break;
    auto stats = read_import_stats(select->column_text(0));
    if (!stats) return invalid(archive::kInvalidArchiveJson);
    total += *stats;
  }
  return total;
}

std::expected<ReplayResult, std::string> verify_saved_batches(std::span<const Stats> saved,
                                                              pgn::PgnReader& reader,
                                                              const WaitForTurn& turn) {
  // The variant for a plain PGN reader; skip errors become their message text, as in
  // skip_source_games.
  return replay(saved, turn,
                [&reader](std::uint64_t n) -> std::expected<std::uint64_t, std::string> {
                  auto skipped = skip_pgn_games(reader, n);
                  if (!skipped) return std::unexpected(skipped.error().message);
                  return *skipped;
                });
}

std::expected<ReplayResult, std::string> verify_saved_batches(std::span<const Stats> saved,
                                                              ImportSource& source,
                                                              const WaitForTurn& turn) {
  // The same replay over a job's source, passing over games through skip_source_games.
  return replay(saved, turn, [&source](std::uint64_t n) { return skip_source_games(source, n); });
}

}  // namespace pellucor::import
