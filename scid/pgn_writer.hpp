// Turns one Scid game into PGN text: the seven tag roster from the index entry and the name
// base, the optional SetUp/FEN, ECO and rating tags, and the movetext with variations, NAGs
// and comments, wrapped at 80 bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "scid/byte_reader.hpp"
#include "scid/errors.hpp"
#include "scid/game.hpp"
#include "scid/index.hpp"
#include "scid/name_base.hpp"

namespace scid {

// Event, Site, Date, Round, White, Black, Result, in that order.
struct ScidTags {
  std::string event = "?";
  std::string site = "?";
  std::string date = "????.??.??";
  std::string round = "?";
  std::string white = "?";
  std::string black = "?";
  std::string result = "*";
};

inline constexpr std::size_t kPgnLineWidth = 80;

// "*", "1-0", "0-1" or "1/2-1/2" for an index entry's result; unknown values give "*".
[[nodiscard]] std::string_view result_text(std::uint8_t result);
// "2024.??.??" for a packed date with year 2024 and no month or day.
[[nodiscard]] std::string date_text(std::uint32_t date);
// "A00" to "E99", or nothing for 0 and values above 65,500.
[[nodiscard]] std::optional<std::string> eco_text(std::uint16_t eco);

// The text without '[', ']', '"', carriage returns and line feeds, and with each backslash
// doubled, so that it can stand between the quotes of a tag value.
[[nodiscard]] std::string clean_tag_value(std::string_view text);

// The seven tag lines, a blank line and the movetext (ending in a line feed).
[[nodiscard]] std::string write_scid_pgn(const ScidGame& game,
                                         const std::optional<ScidTags>& tags = std::nullopt);

// Decodes one game record and writes the game's PGN text, tags taken from the entry and names.
// Checking the entry against the files and skipping deleted games is the caller's work.
[[nodiscard]] std::expected<std::string, ScidGameError> build_scid_pgn(const IndexEntry& entry,
                                                                       const NameBase& names,
                                                                       Bytes record);

}  // namespace scid
