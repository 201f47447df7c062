// Counting the games of PGN texts and skipping games of a PGN stream. Both use the archive's PGN
// tokenizer, the same reader through which the games are imported, so counting, skipping and
// importing see the same games at the same boundaries: a resumed job depends on that. Nothing is
// built or validated; tags, moves and comments are read and dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "import/turn.hpp"
#include "pgn/tokenizer.hpp"
#include "zip/memory_reader.hpp"

namespace pellucor::import {

using zip::PgnMember;

inline constexpr std::string_view kCouldNotCountPgnGames = "Could not count PGN games";
inline constexpr std::string_view kMalformedPgnCheckpoint = "Malformed PGN checkpoint";

// The games of one PGN text; `turn` is asked before every game and once before the end.
[[nodiscard]] std::expected<std::uint64_t, std::string> count_pgn_games(std::string_view text,
                                                                        const WaitForTurn& turn);
// The games of every member, in order, summed. No member: 0 without any check.
[[nodiscard]] std::expected<std::uint64_t, std::string> count_zip_games(
    const std::vector<PgnMember>& members, const WaitForTurn& turn);

// Advances `reader` past up to `n` games; the number skipped (fewer when the text ends), or
// `invalid_request` "Malformed PGN checkpoint" (the reader is then unusable).
[[nodiscard]] std::expected<std::uint64_t, archive::ArchiveError> skip_pgn_games(
    pgn::PgnReader& reader, std::uint64_t n);

}  // namespace pellucor::import
