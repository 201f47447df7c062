// Reading games back: one game by id, and pages of games matching the nine search filters with
// keyset paging by id (each page costs the same however deep it is).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::string_view kResourceNotFound = "Archive resource not found";
inline constexpr std::string_view kInvalidSearchFilter = "Invalid search filter or page limit";
inline constexpr std::uint32_t kDefaultSearchLimit = 50;
inline constexpr std::uint32_t kMaxSearchLimit = 100;
inline constexpr std::size_t kMaxSearchFilterBytes = 256;

// The filters of a game search; an empty text turns its filter off, `limit` 0 means 50.
struct GamesQuery {
  std::string after;
  std::string white;
  std::string black;
  std::string date_from;
  std::string date_to;
  std::string result;
  std::string collection;
  std::string opening;
  std::string profile;
  std::uint32_t limit = 0;
};

[[nodiscard]] inline ArchiveError not_found() {
  return ArchiveError{kCodeNotFound, std::string(kResourceNotFound)};
}

// A row of (id, revision, created_at, updated_at, document) as a `Game` with its completed
// document. The error is the document's own or archive_failed; callers report archive_failed,
// with the SQLite cause the error has.
[[nodiscard]] std::expected<Game, ArchiveError> game_from_row(const Statement& row,
                                                              Connection& connection);

// The game, nothing when no game has the id.
[[nodiscard]] std::expected<std::optional<Game>, ArchiveError> get_game(Connection& connection,
                                                                        std::string_view id);
// The game, not_found "Archive resource not found" when no game has the id.
[[nodiscard]] std::expected<Game, ArchiveError> require_game(Connection& connection,
                                                             std::string_view id);

// {"games":[{"created_at","has_record","id","metadata","revision","updated_at"}...],"next":id|null}
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> search_games(Connection& connection,
                                                                       const GamesQuery& query);

}  // namespace pellucor::archive
