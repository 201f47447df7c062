// Reading games back (see search.hpp).
#include "archive/search.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "archive/game_rows.hpp"

namespace pellucor::archive {

namespace {

constexpr std::string_view kSelectGame =
    "SELECT id,revision,created_at,updated_at,document FROM games WHERE id=?1";
// Each `?n=''` test turns its filter off. Player and opening filters are case-insensitive
// substring matches through `instr(lower(..))`. The opening filter searches the code's description
// and the code itself, joined by a space. Dates are compared as text. `?1` is the last id of the
// previous page. `?10` is the row limit.
constexpr std::string_view kSearchGames =
    "SELECT g.id,g.revision,g.created_at,g.updated_at,g.document FROM games g WHERE g.id>?1 AND "
    "(?2='' OR instr(lower(json_extract(document,'$.metadata.White')),lower(?2))>0) AND (?3='' "
    "OR instr(lower(json_extract(document,'$.metadata.Black')),lower(?3))>0) AND (?4='' OR "
    "json_extract(document,'$.metadata.Date')>=?4) AND (?5='' OR "
    "json_extract(document,'$.metadata.Date')<=?5) AND (?6='' OR "
    "json_extract(document,'$.metadata.Result')=?6) AND (?7='' OR EXISTS(SELECT 1 FROM "
    "memberships m WHERE m.game_id=g.id AND m.collection_id=?7)) AND (?8='' OR "
    "instr(lower(coalesce((SELECT description FROM eco_openings WHERE "
    "eco=json_extract(document,'$.metadata.ECO')),'')||' '||coalesce(json_extract(document,'$."
    "metadata.ECO'),'')),lower(?8))>0) AND (?9='' OR "
    "json_extract(document,'$.metadata.TrainingProfileId')=?9) ORDER BY g.id LIMIT ?10";

// Builds a summary without the record itself: `has_record` only tells whether there is one, and
// the metadata tags are copied as strings.
nlohmann::json result_entry(const Game& game) {
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [tag, value] : game.document.metadata) metadata[tag] = value;
  nlohmann::json entry = nlohmann::json::object();
  entry["created_at"] = game.created_at;
  entry["has_record"] = game.document.record.has_value();
  entry["id"] = game.id;
  entry["metadata"] = std::move(metadata);
  entry["revision"] = game.revision;
  entry["updated_at"] = game.updated_at;
  return entry;
}

}  // namespace

// Column indexes follow the SELECT order: 0 id, 1 revision, 2 created_at, 3 updated_at, 4
// document. The stored revision is a signed integer, so a negative one is refused before the cast
// to unsigned.
std::expected<Game, ArchiveError> game_from_row(const Statement& row, Connection& connection) {
  std::string document_text = row.column_text(4);
  std::string id = row.column_text(0);
  auto document = load_game_document(connection, id, document_text);
  if (!document) return std::unexpected(document.error());
  const std::int64_t revision = row.column_int(1);
  if (revision < 0) return std::unexpected(archive_failed());
  return Game{std::move(id), static_cast<std::uint64_t>(revision), row.column_int(2),
              row.column_int(3), std::move(*document)};
}

std::expected<std::optional<Game>, ArchiveError> get_game(Connection& connection,
                                                          std::string_view id) {
  auto statement = connection.prepare(kSelectGame);
  // A failed prepare and a failed bind are both reported with the connection's last error.
  if (!statement || !statement->bind(1, id)) return archive_failure(connection.last_error());
  auto row = statement->step();
  if (!row) return archive_failure(row);
  // No row means no game has this id; that is an empty optional, not an error.
  if (!*row) return std::optional<Game>();
  auto game = game_from_row(*statement, connection);
  if (!game) return std::unexpected(archive_failed(game.error().cause));
  return std::optional<Game>(std::move(*game));
}

std::expected<Game, ArchiveError> require_game(Connection& connection, std::string_view id) {
  auto game = get_game(connection, id);
  if (!game) return std::unexpected(game.error());
  if (!*game) return std::unexpected(not_found());
  return std::move(**game);
}

std::expected<nlohmann::json, ArchiveError> search_games(Connection& connection,
                                                         const GamesQuery& query) {
  if (query.limit > kMaxSearchLimit) {
    return std::unexpected(ArchiveError{kCodeInvalidRequest, std::string(kInvalidSearchFilter)});
  }
  // Only these four free-text filters have a length cap; the other filters are bound as given.
  for (const std::string* text : {&query.white, &query.black, &query.opening, &query.profile}) {
    if (text->size() > kMaxSearchFilterBytes) {
      return std::unexpected(ArchiveError{kCodeInvalidRequest, std::string(kInvalidSearchFilter)});
    }
  }
  // A `limit` of 0 takes the default of 50; values up to 100 are used as they are.
  const std::uint32_t page_size = query.limit == 0 ? kDefaultSearchLimit : query.limit;

  auto statement = connection.prepare(kSearchGames);
  if (!statement) return archive_failure(statement);
  const std::string* texts[] = {&query.after,      &query.white,   &query.black,
                                &query.date_from,  &query.date_to, &query.result,
                                &query.collection, &query.opening, &query.profile};
  // The array order must match the placeholders `?1` to `?9` in the query text.
  for (int i = 0; i < 9; ++i) {
    if (!statement->bind(i + 1, *texts[i])) return archive_failure(connection.last_error());
  }
  // One row more than the page is fetched. For example, with a page size of 50, up to 51 rows come
  // back, and a 51st row proves that another page exists.
  if (!statement->bind(10, static_cast<std::int64_t>(page_size) + 1)) {
    return archive_failure(connection.last_error());
  }
  std::vector<Game> games;
  while (true) {
    auto row = statement->step();
    if (!row) return archive_failure(row);
    if (!*row) break;
    auto game = game_from_row(*statement, connection);
    if (!game) return std::unexpected(archive_failed(game.error().cause));
    games.push_back(std::move(*game));
  }

  nlohmann::json next = nullptr;
  // The extra row is dropped, and `next` becomes the id of the last kept row. For example, with
  // ids a, b, c and a page size of 2, c is dropped and `next` is "b". The next call passes "b" as
  // `after`, so `id>'b'` starts at c.
  if (games.size() > page_size) {
    games.pop_back();
    next = games.back().id;
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const Game& game : games) entries.push_back(result_entry(game));
  nlohmann::json answer = nlohmann::json::object();
  answer["games"] = std::move(entries);
  answer["next"] = std::move(next);
  return answer;
}

}  // namespace pellucor::archive
