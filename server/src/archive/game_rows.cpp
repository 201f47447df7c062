// A game's payload row and the completion of its stored document (see game_rows.hpp).
#include "archive/game_rows.hpp"

#include "archive/binary_record.hpp"

namespace pellucor::archive {

namespace {
// Inserts the row in column order (game_id, moves, record); if a row for the game already exists,
// its moves and record are replaced.
constexpr std::string_view kUpsertPayload =
    "INSERT INTO game_payloads VALUES(?1,?2,?3) ON CONFLICT(game_id) DO UPDATE SET "
    "moves=excluded.moves,record=excluded.record";
constexpr std::string_view kSelectPayload =
    "SELECT moves,record FROM game_payloads WHERE game_id=?1";
}  // namespace

// Any failed prepare, bind or run returns the connection's last error. An absent record is stored
// as NULL, and moves and record are bound as blobs.
std::expected<void, ArchiveError> store_game_payload(Connection& connection,
                                                     std::string_view game_id,
                                                     std::string_view moves,
                                                     const std::optional<std::string>& record) {
  auto statement = connection.prepare(kUpsertPayload);
  if (!statement || !statement->bind(1, game_id) || !statement->bind_blob(2, moves) ||
      !(record ? statement->bind_blob(3, *record) : statement->bind_null(3)) || !statement->run()) {
    return archive_failure(connection.last_error());
  }
  return {};
}

std::expected<Document, ArchiveError> load_game_document(Connection& connection,
                                                         std::string_view game_id,
                                                         std::string_view stored_text) {
  // Reads the game's payload row. It gives nullopt when the game has no row, and a NULL record
  // column leaves `payload.record` empty.
  const PayloadFetch fetch = [&]() -> std::expected<std::optional<StoredPayload>, ArchiveError> {
    auto statement = connection.prepare(kSelectPayload);
    if (!statement || !statement->bind(1, game_id)) return archive_failure(connection.last_error());
    auto row = statement->step();
    if (!row) return archive_failure(row);
    if (!*row) return std::nullopt;
    StoredPayload payload;
    payload.moves = statement->column_text(0);
    if (!statement->column_is_null(1)) payload.record = statement->column_text(1);
    return payload;
  };
  // Looks up the opening name for an ECO code; nullopt means `eco_openings` has no row for that
  // code.
  const EcoDescriptionLookup lookup =
      [&](std::string_view code) -> std::expected<std::optional<std::string>, ArchiveError> {
    auto statement = connection.prepare(kSelectEcoDescription);
    if (!statement || !statement->bind(1, code)) return archive_failure(connection.last_error());
    auto row = statement->step();
    if (!row) return archive_failure(row);
    if (!*row) return std::nullopt;
    return statement->column_text(0);
  };
  // Both callbacks capture the connection and `game_id` by reference, so they are valid only
  // during this call. This overload only supplies database access to the overload that rebuilds
  // the document.
  return load_game_document(stored_text, fetch, lookup);
}

}  // namespace pellucor::archive
