// The library card summary of a game: a flat JSON object of 29 members (players, date, result,
// opening, category, analysis state, training details) built from the game's identity, its
// document and its parsed PGN. Never fails: every missing or mistyped input has a default.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "opening_classification/classification.hpp"
#include "pgn/builder.hpp"

namespace pellucor::archive {
struct Document;
}  // namespace pellucor::archive

namespace pellucor::library {

inline constexpr std::string_view kPuzzleEvent = "Lichess puzzle";

// A JSON object whose members come out in byte order of their names.
[[nodiscard]] nlohmann::json build_card_summary(std::string_view id, std::uint64_t revision,
                                                std::int64_t updated_at,
                                                const archive::Document& document,
                                                const pgn::ParsedGame& parsed);
// The same with the game's opening label already worked out
// (`opening_classification::label_for_game` of the document's metadata and `parsed`), as an archive
// write has it.
[[nodiscard]] nlohmann::json build_card_summary(std::string_view id, std::uint64_t revision,
                                                std::int64_t updated_at,
                                                const archive::Document& document,
                                                const pgn::ParsedGame& parsed,
                                                const opening_classification::OpeningLabel& label);

}  // namespace pellucor::library
