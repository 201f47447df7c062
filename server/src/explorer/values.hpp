// The value rules the explorer shares between indexing and querying: the position key, the FEN
// reader, date normalisation, rating parsing, player names and their lower-case search keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"
#include "chess/position.hpp"

namespace pellucor::explorer {

inline constexpr std::string_view kFenNeedsSixFields = "Explorer FEN requires all six fields";
inline constexpr std::string_view kInvalidExplorerPosition =
    "Invalid standard-chess explorer position";

inline constexpr std::uint32_t kMinElo = 1;
inline constexpr std::uint32_t kMaxElo = 5000;

// The first four FEN fields joined by single spaces; the en-passant square only when an
// en-passant capture is legal. Opening classification uses the same form.
[[nodiscard]] std::string explorer_position_key(const chess::Position& position);

// Six fields separated by any Unicode white space, describing a legal standard-chess position
// with standard castling. Errors are `invalid_request` with one of the two messages above.
[[nodiscard]] std::expected<chess::Position, archive::ArchiveError> parse_explorer_fen(
    std::string_view text);

// 'YYYY.MM.DD' (or with '-') of a real calendar date, with '-' turned into '.'; else nothing.
[[nodiscard]] std::optional<std::string> normalize_explorer_date(std::string_view text);

// A rating 1..5000 from a tag value (one optional leading '+', digits only); else nothing.
[[nodiscard]] std::optional<std::uint32_t> parse_explorer_elo(const std::string* value);

// Binds a value, or NULL when there is none.
[[nodiscard]] archive::SqliteResult<void> bind_optional(archive::Statement& statement, int index,
                                                        const std::optional<std::string>& value);
[[nodiscard]] archive::SqliteResult<void> bind_optional(archive::Statement& statement, int index,
                                                        std::optional<std::uint32_t> value);

// A player name as the index keeps it: nothing for a missing, blank, "?" or "-" value;
// otherwise the value as it stands.
[[nodiscard]] std::optional<std::string> explorer_player_name(const std::string* value);

}  // namespace pellucor::explorer
