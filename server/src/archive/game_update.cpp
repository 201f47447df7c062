// Game update and delete (see game_update.hpp).
#include "archive/game_update.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "archive/analysis_runs.hpp"
#include "archive/binary_record.hpp"
#include "archive/fingerprint.hpp"
#include "archive/game_rows.hpp"
#include "archive/handle.hpp"
#include "archive/search.hpp"
#include "archive/time_ids.hpp"
#include "archive/transfer.hpp"
#include "opening_classification/classification.hpp"

namespace pellucor::archive {

namespace {

// Matches on id alone, because the revision was already checked in the same transaction. The
// increment is done in SQL from the stored value.
constexpr std::string_view kUpdateGame =
    "UPDATE games SET document=?1,fingerprint=?2,revision=revision+1,updated_at=?3 WHERE id=?4";
// Ordered by id so that the stored list can be compared element by element with the expected list
// after it is sorted.
constexpr std::string_view kSelectRunRevisions =
    "SELECT id,revision FROM analysis_runs WHERE game_id=?1 ORDER BY id";
// Raises the revision of each collection holding the game. It runs before the delete, while the
// memberships still name the game.
constexpr std::string_view kRaiseCollections =
    "UPDATE collections SET revision=revision+1 WHERE id IN(SELECT collection_id FROM "
    "memberships WHERE game_id=?1)";
constexpr std::string_view kDeleteGame = "DELETE FROM games WHERE id=?1";

std::unexpected<ArchiveError> conflict(std::string_view message) {
  return std::unexpected(ArchiveError{kCodeConflict, std::string(message)});
}

// The stored game of the expected revision: not_found or the revision conflict otherwise.
std::expected<Game, ArchiveError> game_at_revision(Connection& connection, std::string_view id,
                                                   std::uint64_t expected_revision) {
  // A read error propagates, a missing game gives not_found, and a revision other than the
  // expected one gives the revision conflict.
  auto game = get_game(connection, id);
  if (!game) return std::unexpected(game.error());
  if (!*game) return std::unexpected(not_found());
  if ((*game)->revision != expected_revision) return conflict(kRevisionChanged);
  return std::move(**game);
}

std::expected<bool, ArchiveError> stored_runs_match(Connection& connection, std::string_view id,
                                                    std::vector<RunRevisionPair> expected) {
  // Sorting lets the client list runs in any order. Equality also needs the same count: expected
  // {("b",2),("a",1)} matches stored rows a:1 and b:2, but not b:3 or an extra run c.
  std::sort(expected.begin(), expected.end());
  auto select = connection.prepare(kSelectRunRevisions);
  if (!select || !select->bind(1, id)) return archive_failure(connection.last_error());
  std::vector<RunRevisionPair> stored;
  while (true) {
    auto row = select->step();
    if (!row) return archive_failure(row);
    if (!*row) break;
    auto pair = run_revision_row(*select);
    // A row with a negative revision fails the whole comparison with a generic archive failure.
    if (!pair) return archive_failure();
    stored.push_back(std::move(*pair));
  }
  return stored == expected;
}

}  // namespace

std::expected<RunRevisionPair, std::string> run_revision_row(const Statement& row) {
  const std::int64_t revision = row.column_int(1);
  // Checked before the cast, because casting -1 to unsigned would wrap it to 2^64−1.
  if (revision < 0) return std::unexpected("negative run revision");
  return RunRevisionPair{row.column_text(0), static_cast<std::uint64_t>(revision)};
}

// Work that needs no database (parsing, classification, model rows) happens before the
// transaction. Inside it, the steps are the revision check, runs, fingerprint, the duplicate
// check, the game and payload rows, the model rows, a re-read, and the commit. Every failure
// returns before the commit.
std::expected<Game, ArchiveError> update_game(Connection& connection, std::string_view id,
                                              std::uint64_t expected_revision, Document document,
                                              const ReadModels& models) {
  auto parsed = parse_document_game(document);
  if (!parsed) return std::unexpected(parsed.error());
  // The stored revision is checked below; a client cannot have seen the largest revision, so
  // the card's revision never wraps.
  const std::uint64_t new_revision = expected_revision + 1;
  const std::int64_t summary_time = unix_time_ms();
  const opening_classification::OpeningLabel label =
      opening_classification::label_for_game(document.metadata, *parsed);
  // Prepared from the document as submitted; a failure is answered where the rows are stored, so
  // a missing game or a changed revision still comes first.
  const auto rows = prepare_game_rows(
      models, GameFacts{id, new_revision, summary_time, document, *parsed, label});
  // `try_emplace` lets the submitted metadata win over tags parsed from the PGN.
  for (const auto& [tag, value] : parsed->tags) document.metadata.try_emplace(tag, value);
  normalize_opening(document, label.eco);

  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  auto stored = game_at_revision(connection, id, expected_revision);
  if (!stored) return std::unexpected(stored.error());

  // The runs are stored in their own rows and kept out of the document and its fingerprint.
  // `clear` makes sure the moved-from vector is empty.
  std::vector<Run> runs = std::move(document.analysis_runs);
  document.analysis_runs.clear();
  if (auto stored_runs = store_document_runs(connection, id, runs); !stored_runs) {
    return std::unexpected(stored_runs.error());
  }
  auto fingerprint = game_fingerprint(document);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The game's own id is excluded, so saving content identical to its current version is not a
  // conflict; matching another game is.
  auto taken = fingerprint_taken(connection, *fingerprint, id);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return conflict(kIdenticalVersionExists);
  auto payload = encode_game_payload(document, *parsed);
  if (!payload) return std::unexpected(payload.error());

  auto update = connection.prepare(kUpdateGame);
  if (!update || !update->bind(1, payload->document_json) || !update->bind(2, *fingerprint) ||
      !update->bind(3, unix_time_ms()) || !update->bind(4, id) || !update->run()) {
    return archive_failure(connection.last_error());
  }
  if (auto done = store_game_payload(connection, id, payload->moves_blob, payload->record_blob);
      !done) {
    return std::unexpected(done.error());
  }
  // A failure preparing the rows is reported only now, after the not-found, revision and duplicate
  // answers have had their turn.
  if (!rows) return std::unexpected(rows.error());
  auto writers = game_row_writers(models, connection);
  if (!writers) return std::unexpected(writers.error());
  if (auto stored = store_game_rows(*writers, *rows); !stored) {
    return std::unexpected(stored.error());
  }
  // The game is re-read inside the transaction, so the returned game carries the incremented
  // revision and new fingerprint.
  auto updated = require_game(connection, id);
  if (!updated) return std::unexpected(updated.error());
  if (!transaction->commit()) return archive_failure(connection.last_error());
  return std::move(*updated);
}

std::expected<nlohmann::json, ArchiveError> delete_game(
    Connection& connection, std::string_view id, std::uint64_t expected_revision,
    const std::optional<std::vector<RunRevisionPair>>& analysis_runs) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  // The run check comes first: a client that moved the game with its runs must learn that the
  // runs changed even when the game itself also changed or is gone.
  if (analysis_runs) {
    // When the client sent runs, a mismatch answers with the runs conflict before the game's own
    // revision is checked.
    auto match = stored_runs_match(connection, id, *analysis_runs);
    if (!match) return std::unexpected(match.error());
    if (!*match) return conflict(kRunsChangedDuringTransfer);
  }
  auto stored = game_at_revision(connection, id, expected_revision);
  if (!stored) return std::unexpected(stored.error());

  auto raise = connection.prepare(kRaiseCollections);
  if (!raise || !raise->bind(1, id) || !raise->run())
    return archive_failure(connection.last_error());
  auto remove = connection.prepare(kDeleteGame);
  if (!remove || !remove->bind(1, id) || !remove->run())
    return archive_failure(connection.last_error());
  if (!transaction->commit()) return archive_failure(connection.last_error());
  // On success the answer names the deleted id.
  nlohmann::json answer = nlohmann::json::object();
  answer["deleted"] = std::string(id);
  return answer;
}

}  // namespace pellucor::archive
