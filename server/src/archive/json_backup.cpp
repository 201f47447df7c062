// The whole-archive JSON backup: export, reading and restore (see json_backup.hpp).
#include "archive/json_backup.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "archive/analysis_runs.hpp"
#include "archive/binary_record.hpp"
#include "archive/collections.hpp"
#include "archive/fingerprint.hpp"
#include "archive/game_rows.hpp"
#include "archive/handle.hpp"
#include "archive/records.hpp"
#include "archive/search.hpp"
#include "archive/transfer.hpp"
#include "errors/failure.hpp"
#include "json/json.hpp"
#include "opening_classification/classification.hpp"
#include "text/unicode.hpp"

namespace pellucor::archive {

namespace {

// Ordered by id, so exported games follow the order the Backup type documents; the five columns
// are the ones game_from_row reads from this statement.
constexpr std::string_view kSelectGames =
    "SELECT id,revision,created_at,updated_at,document FROM games ORDER BY id";
// Sorted by collection id and then game id, which gives the sorted (collection, game) pairs of
// Backup.memberships.
constexpr std::string_view kSelectMemberships =
    "SELECT collection_id,game_id FROM memberships ORDER BY collection_id,game_id";
// The six values are, in bind order, id, revision, created_at, updated_at, the payload's document
// JSON and the fingerprint; VALUES without column names depends on the games table's column order.
constexpr std::string_view kRestoreGame = "INSERT INTO games VALUES(?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kRestoreCollection = "INSERT INTO collections VALUES(?1,?2,?3)";
constexpr std::string_view kRestoreMembership = "INSERT INTO memberships VALUES(?1,?2)";

// Backups whose schema_version lies from this value up to kBackupSchemaVersion are accepted by
// restore_backup; anything outside that range is refused as unsupported.
constexpr std::uint32_t kOldestBackupSchema = 2;
// Revisions are bound as signed 64-bit integers, so a larger unsigned value would wrap when cast;
// restore_backup refuses games and collections above this bound.
constexpr std::uint64_t kMaxStoredRevision =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// read_backup refuses any member not in this list and any of these that is missing.
constexpr std::array<std::string_view, 5> kBackupMembers = {"format", "schema_version", "games",
                                                            "collections", "memberships"};

// "/games/<n>/document" (or "/games/<n>/4", the array form of a game) at the head of `pointer`:
// the place of a game's document in a backup body.
std::optional<std::string_view> backup_document_pointer(std::string_view pointer) {
  // Example: "/games/12/document/metadata/Event" gives end 9, index "12" and rest
  // "/document/metadata/Event", so it returns "/games/12/document".
  constexpr std::string_view kGames = "/games/";
  if (!pointer.starts_with(kGames)) return std::nullopt;
  std::size_t end = pointer.find('/', kGames.size());
  // Rejects "/games/" with no further slash and "/games//document" with an empty index.
  if (end == std::string_view::npos || end == kGames.size()) return std::nullopt;
  // Only decimal digits count as an index, so "/games/x/document" is not a game's document.
  for (std::size_t i = kGames.size(); i < end; ++i) {
    if (pointer[i] < '0' || pointer[i] > '9') return std::nullopt;
  }
  std::string_view rest = pointer.substr(end);
  for (std::string_view member : {std::string_view("/document"), std::string_view("/4")}) {
    // Requires an exact match or a following '/', so "/40" or "/documents" are not taken for "/4"
    // or "/document".
    if (rest == member || rest.starts_with(std::string(member) + "/")) {
      return pointer.substr(0, end + member.size());
    }
  }
  return std::nullopt;
}

// Returns an unexpected string, which converts to any std::expected<T, std::string> result.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

template <typename T, typename Reader>
std::expected<std::vector<T>, std::string> read_list(const nlohmann::json& value,
                                                     std::string_view member, Reader reader) {
  // Each refusal is prefixed by the member name and, for an item, its index, as in "games[3]:
  // ...".
  if (!value.is_array()) return refuse(std::string(member) + ": expected an array");
  std::vector<T> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = reader(value[i]);
    if (!item) {
      return refuse(std::string(member) + "[" + std::to_string(i) + "]: " + item.error());
    }
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::pair<std::string, std::string>, std::string> read_membership(
    const nlohmann::json& value) {
  // A membership is exactly a two-element array of strings; any other shape is refused here,
  // before any id is checked.
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
    return refuse("expected an array of a collection id and a game id");
  }
  return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

// The limit counts bytes, not characters.
bool valid_backup_id(std::string_view id) { return !id.empty() && id.size() <= kMaxBackupIdBytes; }

// Steps 6.1 to 6.7 of one game: the stored game row, its payload and the read models' rows.
std::expected<void, ArchiveError> insert_backup_game(Connection& connection, const Game& game,
                                                     const pgn::ParsedGame& parsed,
                                                     const ReadModels& models) {
  // The runs are removed from the copy so the stored document holds none; restore_backup stores
  // them separately from the original document once all games exist.
  Document copy = game.document;
  copy.analysis_runs.clear();
  // The label is taken from the document's own metadata, before the parsed tags are merged in
  // below.
  const opening_classification::OpeningLabel label =
      opening_classification::label_for_game(copy.metadata, parsed);
  // A failure is answered after the game row and its payload are written, as the card's was.
  const auto rows = prepare_game_rows(
      models, GameFacts{game.id, game.revision, game.updated_at, copy, parsed, label});
  // try_emplace keeps every metadata entry already present; tags from the parsed game only fill in
  // names the metadata lacks.
  for (const auto& [name, value] : parsed.tags) copy.metadata.try_emplace(name, value);
  normalize_opening(copy, label.eco);
  auto payload = encode_game_payload(copy, parsed);
  if (!payload) return std::unexpected(payload.error());
  // The fingerprint is taken from the copy after tag merging and opening normalisation, so it
  // matches the stored document.
  auto fingerprint = game_fingerprint(copy);
  if (!fingerprint) return std::unexpected(fingerprint.error());

  auto insert = connection.prepare(kRestoreGame);
  // The revision cast cannot wrap, because restore_backup has already checked it against
  // kMaxStoredRevision.
  if (!insert || !insert->bind(1, game.id) ||
      !insert->bind(2, static_cast<std::int64_t>(game.revision)) ||
      !insert->bind(3, game.created_at) || !insert->bind(4, game.updated_at) ||
      !insert->bind(5, payload->document_json) || !insert->bind(6, *fingerprint) ||
      !insert->run()) {
    return archive_failure(connection.last_error());
  }
  // The moves and record blobs are stored under the same id right after the game row.
  if (auto stored =
          store_game_payload(connection, game.id, payload->moves_blob, payload->record_blob);
      !stored) {
    return stored;
  }
  if (!rows) return std::unexpected(rows.error());
  // Writers are prepared again for every game.
  auto writers = game_row_writers(models, connection);
  if (!writers) return std::unexpected(writers.error());
  return store_game_rows(*writers, *rows);
}

std::expected<void, ArchiveError> insert_collection(Connection& connection,
                                                    const Collection& collection) {
  // A collection needs a valid id, a non-blank name within the byte limit and a revision from 1 to
  // kMaxStoredRevision; otherwise it is an invalid request and nothing is written for it.
  if (!valid_backup_id(collection.id) || text::is_blank(collection.name) ||
      collection.name.size() > kMaxCollectionNameBytes || collection.revision < 1 ||
      collection.revision > kMaxStoredRevision) {
    return errors::fail(kCodeInvalidRequest, kInvalidBackupCollection);
  }
  auto insert = connection.prepare(kRestoreCollection);
  if (!insert || !insert->bind(1, collection.id) || !insert->bind(2, collection.name) ||
      !insert->bind(3, static_cast<std::int64_t>(collection.revision)) || !insert->run()) {
    return archive_failure(connection.last_error());
  }
  return {};
}

std::expected<void, ArchiveError> insert_membership(
    Connection& connection, const std::pair<std::string, std::string>& membership) {
  auto insert = connection.prepare(kRestoreMembership);
  // A repeated pair, or one naming a game or collection the backup lacks, fails a constraint.
  if (!insert || !insert->bind(1, membership.first) || !insert->bind(2, membership.second) ||
      !insert->run()) {
    return archive_failure(connection.last_error());
  }
  return {};
}

}  // namespace

std::expected<Backup, ArchiveError> export_backup(Connection& connection) {
  // All reads run in one transaction, so games, runs, collections and memberships come from one
  // consistent state of the archive.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  Backup backup;
  backup.format = std::string(kBackupFormat);
  backup.schema_version = kBackupSchemaVersion;
  {
    // The block limits the statement's lifetime, so it is finished before the runs are queried
    // below.
    auto games = connection.prepare(kSelectGames);
    if (!games) return archive_failure(games);
    for (;;) {
      // step yields an error, false once the rows are exhausted, or true for a row.
      auto row = games->step();
      if (!row) return archive_failure(row);
      if (!*row) break;
      auto game = game_from_row(*games, connection);
      if (!game) return std::unexpected(archive_failed(game.error().cause));
      backup.games.push_back(std::move(*game));
    }
  }
  // Runs are attached only after the games statement has been closed by its block.
  for (Game& game : backup.games) {
    auto runs = list_analysis_runs(connection, game.id);
    if (!runs) return std::unexpected(runs.error());
    game.document.analysis_runs = std::move(*runs);
  }
  auto collections = list_collections(connection);
  if (!collections) return std::unexpected(collections.error());
  backup.collections = std::move(*collections);
  {
    auto memberships = connection.prepare(kSelectMemberships);
    if (!memberships) return archive_failure(memberships);
    for (;;) {
      auto row = memberships->step();
      if (!row) return archive_failure(row);
      if (!*row) break;
      backup.memberships.emplace_back(memberships->column_text(0), memberships->column_text(1));
    }
  }
  // The commit ends the read transaction; a failure there still fails the export.
  if (!transaction->commit()) return archive_failure(connection.last_error());
  return backup;
}

std::string backup_text(const Backup& backup) {
  json::JsonWriter out;
  // Keys are written in alphabetical order (collections, format, games, memberships,
  // schema_version), which keeps members in key order at the top level.
  out.begin_object();
  out.key("collections").begin_array();
  for (const Collection& collection : backup.collections) out.value(collection_value(collection));
  out.end_array();
  out.key("format").string(backup.format);
  out.key("games").begin_array();
  // Each game is turned into a JSON value and written before the next, so only one game's value
  // exists at a time.
  for (const Game& game : backup.games) out.value(game_value(game));
  out.end_array();
  out.key("memberships").begin_array();
  for (const auto& [collection, game] : backup.memberships) {
    out.begin_array().string(collection).string(game).end_array();
  }
  out.end_array();
  out.key("schema_version").unsigned_integer(backup.schema_version);
  out.end_object();
  return out.take();
}

json::ReadOptions backup_read_options() {
  json::ReadOptions options;
  // A repeated member is allowed only inside a game's document, and only where
  // document_member_may_repeat permits it for that pointer.
  options.last_member_wins = [](std::string_view pointer) {
    auto document = backup_document_pointer(pointer);
    return document && document_member_may_repeat(*document, pointer);
  };
  // The backup's envelope puts a record four levels and a run's contents six levels deep; what
  // the archive accepted at the limit through its own route must still restore.
  options.extra_depth = [](std::string_view pointer) {
    auto document = backup_document_pointer(pointer);
    // Outside a game's document there is no extra depth.
    return document ? document_extra_depth(*document, pointer) : 0;
  };
  options.wide_integer_as_double = [](std::string_view pointer) {
    auto document = backup_document_pointer(pointer);
    return document && document_number_may_widen(*document, pointer);
  };
  return options;
}

std::expected<Backup, std::string> read_backup(const nlohmann::json& value) {
  // Unknown members are checked before missing ones, so a body with both kinds of fault reports
  // the unknown member.
  if (!value.is_object()) return refuse("a backup must be a JSON object");
  for (const auto& [name, member] : value.items()) {
    if (std::find(kBackupMembers.begin(), kBackupMembers.end(), name) == kBackupMembers.end()) {
      return refuse(unknown_field_text(name, kBackupMembers));
    }
  }
  for (std::string_view name : kBackupMembers) {
    if (!value.contains(name)) return refuse(missing_field_text(name));
  }
  Backup backup;
  // The format is only read here; restore_backup compares it with kBackupFormat.
  auto format = json::as_string(value.at("format"), "format");
  if (!format) return refuse(format.error().message);
  backup.format = std::move(*format);
  auto version = json::as_u32(value.at("schema_version"), "schema_version");
  if (!version) return refuse(version.error().message);
  backup.schema_version = *version;
  auto games = read_list<Game>(value.at("games"), "games", read_game);
  if (!games) return refuse(games.error());
  backup.games = std::move(*games);
  auto collections = read_list<Collection>(value.at("collections"), "collections", read_collection);
  if (!collections) return refuse(collections.error());
  backup.collections = std::move(*collections);
  auto memberships = read_list<std::pair<std::string, std::string>>(value.at("memberships"),
                                                                    "memberships", read_membership);
  if (!memberships) return refuse(memberships.error());
  backup.memberships = std::move(*memberships);
  return backup;
}

std::expected<Backup, std::string> deserialize_backup(std::string_view body) {
  // Parsing and record reading share the backup's read options; a parse error returns its message
  // as the refusal text.
  auto value = json::read_json(body, backup_read_options());
  if (!value) return refuse(value.error().message);
  return read_backup(*value);
}

std::expected<nlohmann::json, ArchiveError> restore_backup(Connection& connection,
                                                           const Backup& backup,
                                                           const ReadModels& models) {
  // Format and schema are checked before anything else, so an unsupported backup fails as such
  // even if its contents are invalid.
  if (backup.format != kBackupFormat || backup.schema_version < kOldestBackupSchema ||
      backup.schema_version > kBackupSchemaVersion) {
    return errors::fail(kCodeUnsupportedVersion, kUnsupportedBackupSchema);
  }
  // The count limits are checked before any game is parsed.
  if (backup.games.size() > kMaxRestoreGames ||
      backup.collections.size() > kMaxRestoreCollections ||
      backup.memberships.size() > kMaxRestoreMemberships) {
    return errors::fail(kCodeInvalidRequest, kRestoreExceedsLimits);
  }
  // Every game is read and checked before a write transaction is opened.
  std::vector<pgn::ParsedGame> parsed;
  parsed.reserve(backup.games.size());
  for (const Game& game : backup.games) {
    // The document is parsed before the id and revision are checked, so a game failing both
    // reports the parse error.
    auto one = parse_document_game(game.document);
    if (!one) return std::unexpected(one.error());
    if (!valid_backup_id(game.id) || game.revision < 1 || game.revision > kMaxStoredRevision) {
      return errors::fail(kCodeInvalidRequest, kInvalidBackupGameIdentity);
    }
    parsed.push_back(std::move(*one));
  }

  auto transaction = Transaction::begin(connection);
  if (!transaction) return archive_failure(transaction);
  // The emptiness check runs inside the same transaction as the writes that follow.
  auto count = archive_content_count(connection);
  if (!count) return std::unexpected(count.error());
  // Any existing content refuses the whole restore as a conflict before anything is written.
  if (*count != 0) return errors::fail(kCodeConflict, kRestoreRequiresEmpty);

  // Every game row exists before any run is stored.
  for (std::size_t i = 0; i < backup.games.size(); ++i) {
    if (auto inserted = insert_backup_game(connection, backup.games[i], parsed[i], models);
        !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  for (const Game& game : backup.games) {
    if (auto stored = store_document_runs(connection, game.id, game.document.analysis_runs);
        !stored) {
      return std::unexpected(stored.error());
    }
  }
  // Collections are inserted before memberships, because a membership naming an absent collection
  // fails a constraint.
  for (const Collection& collection : backup.collections) {
    if (auto inserted = insert_collection(connection, collection); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  for (const auto& membership : backup.memberships) {
    if (auto inserted = insert_membership(connection, membership); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  // The game rows' triggers empty the library's answer cache; collections and memberships fire
  // none, and a restore of collections alone would otherwise leave stale answers behind.
  if (!backup.collections.empty()) {
    if (auto done = tell_collections_changed(models, connection); !done) {
      return std::unexpected(done.error());
    }
  }
  if (!transaction->commit()) return archive_failure(connection.last_error());
  // Only games are counted; collections and memberships are not part of the answer.
  return nlohmann::json{{"restored", static_cast<std::uint64_t>(backup.games.size())}};
}

}  // namespace pellucor::archive
