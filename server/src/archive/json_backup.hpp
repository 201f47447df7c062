// The whole-archive JSON backup: every game with its complete document and analysis runs, every
// collection and membership, exported in one consistent read and restored into an empty archive
// in one transaction with the same ids, revisions and times.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/errors.hpp"
#include "archive/read_models.hpp"
#include "archive/records.hpp"
#include "archive/sqlite.hpp"

namespace pellucor::archive {

inline constexpr std::string_view kBackupFormat = "pellucor-ostrabine-archive";
inline constexpr std::uint32_t kBackupSchemaVersion = 4;
inline constexpr std::size_t kMaxRestoreGames = 10000;
inline constexpr std::size_t kMaxRestoreCollections = 1000;
inline constexpr std::size_t kMaxRestoreMemberships = 100000;
inline constexpr std::size_t kMaxBackupIdBytes = 128;

inline constexpr std::string_view kUnsupportedBackupSchema = "Unsupported archive backup schema";
inline constexpr std::string_view kRestoreExceedsLimits = "Restore exceeds supported limits";
inline constexpr std::string_view kInvalidBackupGameIdentity = "Invalid backup game identity";
inline constexpr std::string_view kRestoreRequiresEmpty =
    "Restore requires an empty archive; existing games were not changed";
inline constexpr std::string_view kInvalidBackupCollection = "Invalid backup collection";

struct Backup {
  std::string format;
  std::uint32_t schema_version = 0;
  std::vector<Game> games;              // by id; each document complete and carrying its runs
  std::vector<Collection> collections;  // by name, then id
  std::vector<std::pair<std::string, std::string>> memberships;  // (collection, game), sorted
  friend bool operator==(const Backup&, const Backup&) = default;
};

[[nodiscard]] std::expected<Backup, ArchiveError> export_backup(Connection& connection);

// The compact JSON text of a backup, every object's members in key order at every depth. The
// games are written one at a time: besides the text, no more than one game's JSON value is ever
// held, where a value of the whole archive would take several times its text.
[[nodiscard]] std::string backup_text(const Backup& backup);

// Reads a request body: an object of exactly the five members, each once, in any order; games,
// collections and runs by their own record rules. A record or a run's metadata or payload may
// nest the JSON reader's full limit of its own beneath the backup's envelope. The error is the
// refusal text (the route answers it as its invalid body).
[[nodiscard]] std::expected<Backup, std::string> deserialize_backup(std::string_view body);
// The reader options of a backup body: records and run contents may nest beyond the limit as
// above, and inside a document's record and metadata the last of two equal members wins;
// anywhere else deeper nesting and a repeated member are refused.
[[nodiscard]] json::ReadOptions backup_read_options();
// The same rules for a body already read with `backup_read_options()`.
[[nodiscard]] std::expected<Backup, std::string> read_backup(const nlohmann::json& value);

// {"restored": number of games}; `models` store their rows of every game.
[[nodiscard]] std::expected<nlohmann::json, ArchiveError> restore_backup(Connection& connection,
                                                                         const Backup& backup,
                                                                         const ReadModels& models);

}  // namespace pellucor::archive
