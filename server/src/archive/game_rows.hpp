// The stored form of one game on the archive connection: its payload row (binary moves and
// record) and the completion of its stored document from that row and the ECO names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

// The opening name of an ECO code (?1), from the archive's built-in table; no row for a code it
// does not hold.
inline constexpr std::string_view kSelectEcoDescription =
    "SELECT description FROM eco_openings WHERE eco=?1";

// Writes (or replaces) the game's `game_payloads` row inside the caller's transaction.
[[nodiscard]] std::expected<void, ArchiveError> store_game_payload(
    Connection& connection, std::string_view game_id, std::string_view moves,
    const std::optional<std::string>& record);

// The complete document of a stored game: PGN and record rebuilt from its payload row, the
// `Opening` tag restored from `eco_openings`.
[[nodiscard]] std::expected<Document, ArchiveError> load_game_document(
    Connection& connection, std::string_view game_id, std::string_view stored_text);

}  // namespace pellucor::archive
