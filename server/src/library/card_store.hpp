// Writing library cards: one card from a summary that an archive write has just built (inside
// that write's transaction), and the rebuild of every card marked dirty.
//
// A game whose card cannot be rebuilt (its stored document or PGN no longer reads) must not lock
// the user out of the archive: its card is removed (and the library's query cache emptied, as
// for every other card change), it stays marked dirty, an event line names it once per revision
// while the connection is open, and every other card is rebuilt. SQLite failures still fail the
// whole rebuild.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::library {

inline constexpr std::string_view kEventLibraryCardUnreadable = "library_card_unreadable";
inline constexpr std::string_view kMissingPgnGame = "Missing PGN game";

// Stores the card of game `id` (the summary's "opening" member is left out) and clears the game's
// dirty mark. Runs inside the caller's transaction; `summary` is not changed.
[[nodiscard]] std::expected<void, archive::ArchiveError> store_library_card(
    archive::Connection& connection, std::string_view id, std::uint64_t revision,
    std::int64_t updated_at, const nlohmann::json& summary);

// The column values of one card. They need no database, so a large import works them out for
// every game before it takes the archive lock. A missing text member stays null (and the insert
// then fails on the column's NOT NULL).
struct CardRow {
  std::string id;
  std::int64_t revision = 0;
  std::int64_t updated = 0;
  std::int64_t moves = 0;
  std::optional<std::string> category;
  std::optional<std::int64_t> favorite;
  std::optional<std::string> white;
  std::optional<std::string> black;
  std::optional<std::string> profile;
  std::optional<std::string> analysis;
  std::string search;
  std::string summary;  // the summary's JSON without its "opening" member
};

// The card row of game `id`; fails (archive_failed) for a revision or move count beyond SQLite's
// integers. Takes the summary by value: a caller done with it moves it in and spares a copy.
[[nodiscard]] std::expected<CardRow, archive::ArchiveError> card_row(std::string_view id,
                                                                     std::uint64_t revision,
                                                                     std::int64_t updated_at,
                                                                     nlohmann::json summary);

// `store_library_card` for many games in one transaction: its two statements are compiled once
// (the card insert maintains a dozen expression indexes, which makes compiling it costly).
class CardWriter {
 public:
  [[nodiscard]] static std::expected<CardWriter, archive::ArchiveError> prepare(
      archive::Connection& connection);
  [[nodiscard]] std::expected<void, archive::ArchiveError> store(const CardRow& row);

 private:
  archive::Statement insert_;
  archive::Statement clear_;
};

// Rebuilds every card listed in `library_dirty` in one transaction of its own.
[[nodiscard]] std::expected<void, archive::ArchiveError> refresh_dirty_library_cards(
    archive::Connection& connection);

// The string values of the named members (the empty text for a missing or non-string member, and
// for every member when `summary` is not an object).
[[nodiscard]] std::array<std::string, 6> summary_text_fields(
    const std::array<std::string_view, 6>& names, const nlohmann::json& summary);

// The card's search text: title, white, black, source, venue and playedAt joined by single
// blanks, lower-cased by the full Unicode mapping (`library_search_lower`).
[[nodiscard]] std::string card_search_text(const nlohmann::json& summary);

// The full Unicode lower-case mapping that the card search text and the library's search filter
// share (SQLite compares the two as byte strings).
[[nodiscard]] std::string library_search_lower(std::string_view text);

}  // namespace pellucor::library
