// Collections: named, user-made groups of archived games. Listing, and one edit at a time
// (create, rename, delete, add games, remove games) under the collection's revision, each in one
// transaction that also tells the read models (the library empties its cached query answers).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.hpp"
#include "archive/read_models.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::size_t kMaxCollectionNameBytes = 200;
inline constexpr std::size_t kMaxCollectionEditGames = 1000;

inline constexpr std::string_view kCollectionLimitsExceeded = "Collection limits exceeded";
inline constexpr std::string_view kCollectionNameRequired = "Collection name required";
inline constexpr std::string_view kInvalidCollectionAction = "Invalid collection action";
// "Revision changed; refresh before editing" and "Archive resource not found" are the game
// operations' (`kRevisionChanged`, archive/game_update.hpp; `not_found()`, archive/search.hpp).

// Adding a game to a collection, which raises the collection's revision; importing into a
// collection does the same.
inline constexpr std::string_view kAddMembership =
    "INSERT OR IGNORE INTO memberships VALUES(?1,?2)";
inline constexpr std::string_view kRaiseCollectionRevision =
    "UPDATE collections SET revision=revision+1 WHERE id=?1";

// Every collection, ordered by name (bytes), then id.
[[nodiscard]] std::expected<std::vector<Collection>, ArchiveError> list_collections(
    Connection& connection);

// One edit; `id` is absent only for "create". Answers {"collections": [...], "id": id} with the
// list read after the commit. `models` hear of the edit inside its transaction.
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> edit_collection(
    Connection& connection, std::optional<std::string_view> id, std::uint64_t revision,
    std::string_view action, std::string_view name, const std::vector<std::string>& games,
    const ReadModels& models);

}  // namespace pellucor::archive
