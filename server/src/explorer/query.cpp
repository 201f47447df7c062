// The explorer query (see query.hpp).
#include "explorer/query.hpp"

#include "chess/fen.hpp"
#include "chess/uci.hpp"
#include "explorer/status.hpp"
#include "explorer/values.hpp"
#include "text/unicode.hpp"

namespace pellucor::explorer {

namespace {

using archive::ArchiveError;

// The matched set that every statement begins with. Its named parameters are numbered by SQLite
// in order of first appearance (":key" 1 ... ":bmax" 10; the game list adds ":after" 11, ":uci"
// 12, ":limit" 13), which the binds below rely on.
constexpr std::string_view kMatched =
    "WITH matched AS (SELECT i.* FROM explorer_games i JOIN games g ON g.id=i.game_id AND "
    "g.revision=i.revision JOIN explorer_positions p ON p.game_id=i.game_id AND p.position=:key "
    "AND p.uci='' WHERE i.status='ready' AND (:collection='' OR EXISTS(SELECT 1 FROM memberships "
    "c WHERE c.game_id=i.game_id AND c.collection_id=:collection)) AND (:player='' OR (:color "
    "IN('','either','white') AND instr(i.white_key,:player)>0) OR (:color "
    "IN('','either','black') AND instr(i.black_key,:player)>0)) AND (:from='' OR "
    "i.played_date>=:from) AND (:to='' OR i.played_date<=:to) AND (:wmin IS NULL OR "
    "i.white_elo>=:wmin) AND (:wmax IS NULL OR i.white_elo<=:wmax) AND (:bmin IS NULL OR "
    "i.black_elo>=:bmin) AND (:bmax IS NULL OR i.black_elo<=:bmax)) ";
// Four aggregate columns: the matched count, then the 1-0, draw and 0-1 counts. Each comparison is
// 0 or 1 in SQLite, so sum() counts the matches. coalesce turns the NULL that sum() gives over
// zero rows into 0. These are columns 0–3 of the totals row and 2–5 of each moves row.
constexpr std::string_view kResultCounts =
    "count(*),coalesce(sum(result='1-0'),0),coalesce(sum(result='1/2-1/2'),0),coalesce(sum("
    "result='0-1'),0)";
// Counts matched games lacking each piece of metadata. These are columns 4–8 of the totals row,
// read back in that order as `missing_metadata`.
constexpr std::string_view kTotalsTail =
    ",coalesce(sum(white IS NULL),0),coalesce(sum(black IS NULL),0),coalesce(sum(played_date IS "
    "NULL),0),coalesce(sum(white_elo IS NULL),0),coalesce(sum(black_elo IS NULL),0) FROM matched";
// Joins each matched game to its move rows from the queried position. A non-empty uci marks a move
// row, not the position-only row. One row per distinct move, most played first, ties ordered by
// san. A game that left the position by two different moves counts under both.
constexpr std::string_view kMovesTail =
    " FROM matched i JOIN explorer_positions m ON m.game_id=i.game_id AND m.position=:key AND "
    "m.uci<>'' GROUP BY m.uci,m.san ORDER BY count(*) DESC,m.san";
// One keyset page in game_id order: rows after `:after` (an empty `:after` sorts before every
// non-empty id). A non-empty `:uci` keeps only games that played that move from the position.
constexpr std::string_view kGamesSelect =
    "SELECT game_id,white,black,result,played_date,white_elo,black_elo,revision FROM matched "
    "WHERE game_id>:after AND (:uci='' OR EXISTS(SELECT 1 FROM explorer_positions m WHERE "
    "m.game_id=matched.game_id AND m.position=:key AND m.uci=:uci)) ORDER BY game_id LIMIT :limit";
// The schema cookie that, with the generation, stamps cached answers.
constexpr std::string_view kSchemaVersion = "PRAGMA schema_version";

// Numbers 11–13 follow the first-appearance numbering described for kMatched, after its ten common
// parameters.
constexpr int kAfterParameter = 11;
constexpr int kUciParameter = 12;
constexpr int kLimitParameter = 13;

// Shown as a player's name when the stored name is NULL.
constexpr std::string_view kUnknownPlayer = "Unknown";

// One row, nine columns: the four result counts, then the five missing-metadata counts.
std::string totals_sql() {
  std::string sql(kMatched);
  sql += "SELECT ";
  sql += kResultCounts;
  sql += kTotalsTail;
  return sql;
}

// Columns uci, san, then the four result counts at 2–5.
std::string moves_sql() {
  std::string sql(kMatched);
  sql += "SELECT m.uci,m.san,";
  sql += kResultCounts;
  sql += kMovesTail;
  return sql;
}

std::string games_sql() {
  std::string sql(kMatched);
  sql += kGamesSelect;
  return sql;
}

// An absent bound always passes. A present one must lie within kMinElo..kMaxElo inclusive.
bool valid_elo_bound(const std::optional<std::uint32_t>& bound) {
  return !bound || (*bound >= kMinElo && *bound <= kMaxElo);
}

// Equal bounds are allowed: min 2000 and max 2000 match exactly 2000.
bool bounds_ordered(const std::optional<std::uint32_t>& low,
                    const std::optional<std::uint32_t>& high) {
  return !low || !high || *high >= *low;
}

// The values bound to the ten common parameters, after validation.
struct Bound {
  // The position key of the parsed FEN; bound first, as parameter 1.
  std::string key;
  // Lower-cased player filter, matched as a substring of the stored keys.
  std::string player;
  // Normalised date bounds; empty means no bound, as the SQL's `:from=''` test expects.
  std::string from;
  std::string to;
  // 1..kMaxGameLimit after validation. A game_limit of 0 becomes the default of 10, and 51 is
  // rejected.
  std::uint32_t page_size = kDefaultGameLimit;
};

// Cheap size and range checks run first, then dates, then the FEN and the move. Each failure is an
// invalid_request with its own message, except a FEN error, which passes through unchanged.
std::expected<Bound, ArchiveError> validate(const ExplorerQuery& query) {
  if (!query.variant.empty() && query.variant != "standard") {
    return std::unexpected(archive::invalid_request(kStandardOnly));
  }
  const bool color_ok = query.color.empty() || query.color == "white" || query.color == "black" ||
                        query.color == "either";
  if (query.player.size() > kMaxPlayerBytes || query.collection.size() > kMaxCollectionBytes ||
      query.game_after.size() > kMaxGameAfterBytes || query.game_limit > kMaxGameLimit ||
      !color_ok || !valid_elo_bound(query.white_elo_min) || !valid_elo_bound(query.white_elo_max) ||
      !valid_elo_bound(query.black_elo_min) || !valid_elo_bound(query.black_elo_max) ||
      !bounds_ordered(query.white_elo_min, query.white_elo_max) ||
      !bounds_ordered(query.black_elo_min, query.black_elo_max)) {
    return std::unexpected(archive::invalid_request(kInvalidFilter));
  }
  Bound bound;
  if (!query.date_from.empty()) {
    auto date = normalize_explorer_date(query.date_from);
    if (!date) return std::unexpected(archive::invalid_request(kInvalidDate));
    bound.from = std::move(*date);
  }
  if (!query.date_to.empty()) {
    auto date = normalize_explorer_date(query.date_to);
    if (!date) return std::unexpected(archive::invalid_request(kInvalidDate));
    bound.to = std::move(*date);
  }
  // Compares the normalised texts, so both bounds must be in the same normalised form.
  if (!bound.from.empty() && !bound.to.empty() && bound.from > bound.to) {
    return std::unexpected(archive::invalid_request(kReversedDates));
  }
  auto position = parse_explorer_fen(query.fen);
  if (!position) return std::unexpected(position.error());
  // The move is only checked for legality here. The raw `query.uci` text is what the games
  // statement and the cache key use.
  if (!query.uci.empty() && !chess::read_uci(*position, query.uci)) {
    return std::unexpected(archive::invalid_request(kIllegalUci));
  }
  bound.key = explorer_position_key(*position);
  bound.player = text::unicode_lower(query.player);
  bound.page_size = query.game_limit == 0 ? kDefaultGameLimit : query.game_limit;
  return bound;
}

// One text per distinct answer: every value the statements see, each with its length so no
// two different queries share a key.
std::string cache_key(const ExplorerQuery& query, const Bound& bound) {
  // Length-prefixed parts keep boundaries apart: ("ab","c") gives "2:ab1:c" while ("a","bc") gives
  // "1:a2:bc". Using the position key rather than the FEN lets differently written FENs of one
  // position share an entry. An absent Elo bound is "-", which no number equals.
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key.push_back(':');
    key.append(part);
  };
  auto add_bound = [&add](const std::optional<std::uint32_t>& value) {
    add(value ? std::to_string(*value) : std::string("-"));
  };
  add(bound.key);
  add(query.collection);
  add(bound.player);
  add(query.color);
  add(bound.from);
  add(bound.to);
  add_bound(query.white_elo_min);
  add_bound(query.white_elo_max);
  add_bound(query.black_elo_min);
  add_bound(query.black_elo_max);
  add(query.game_after);
  add(std::to_string(bound.page_size));
  add(query.uci);
  return key;
}

// Parameters 1–10 in kMatched's first-appearance order. Binding stops at the first failure, and
// the caller then reports `connection.last_error()`.
bool bind_common(archive::Statement& statement, const ExplorerQuery& query, const Bound& bound) {
  return statement.bind(1, bound.key) && statement.bind(2, query.collection) &&
         statement.bind(3, bound.player) && statement.bind(4, query.color) &&
         statement.bind(5, bound.from) && statement.bind(6, bound.to) &&
         bind_optional(statement, 7, query.white_elo_min) &&
         bind_optional(statement, 8, query.white_elo_max) &&
         bind_optional(statement, 9, query.black_elo_min) &&
         bind_optional(statement, 10, query.black_elo_max);
}

// A negative column value is clamped to 0 rather than wrapped into a huge unsigned count.
std::uint64_t count_at(const archive::Statement& statement, int column) {
  const std::int64_t value = statement.column_int(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// NULL becomes JSON null; otherwise the integer.
nlohmann::json optional_integer(const archive::Statement& statement, int column) {
  if (statement.column_is_null(column)) return nullptr;
  return statement.column_int(column);
}

// Always an object with a `name`, so clients see one shape for known and unknown players.
nlohmann::json player(const archive::Statement& statement, int column) {
  nlohmann::json object = nlohmann::json::object();
  object["name"] = statement.column_is_null(column) ? std::string(kUnknownPlayer)
                                                    : statement.column_text(column);
  return object;
}

// Totals, moves and the page of games: everything of the answer but the status members.
std::expected<nlohmann::json, ArchiveError> read_answer(archive::Connection& connection,
                                                        const ExplorerQuery& query,
                                                        const Bound& bound) {
  // The three statements run in the caller's read transaction, so totals, moves and games come
  // from one snapshot. Each lease lives only for its block.
  nlohmann::json answer;
  {
    auto totals_lease = connection.cached(totals_sql());
    if (!totals_lease) return archive::archive_failure(totals_lease);
    archive::Statement& totals = **totals_lease;
    if (!bind_common(totals, query, bound))
      return archive::archive_failure(connection.last_error());
    auto row = totals.step();
    // An aggregate without GROUP BY yields one row, so a missing row is reported as a failure,
    // like a step error.
    if (!row || !*row) return archive::archive_failure(row);
    answer = explorer_result_stats(count_at(totals, 0), count_at(totals, 1), count_at(totals, 2),
                                   count_at(totals, 3));
    nlohmann::json missing = nlohmann::json::object();
    missing["white_player"] = count_at(totals, 4);
    missing["black_player"] = count_at(totals, 5);
    missing["date"] = count_at(totals, 6);
    missing["white_elo"] = count_at(totals, 7);
    missing["black_elo"] = count_at(totals, 8);
    answer["missing_metadata"] = std::move(missing);
  }
  {
    auto moves_lease = connection.cached(moves_sql());
    if (!moves_lease) return archive::archive_failure(moves_lease);
    archive::Statement& moves = **moves_lease;
    if (!bind_common(moves, query, bound)) return archive::archive_failure(connection.last_error());
    nlohmann::json entries = nlohmann::json::array();
    while (true) {
      auto row = moves.step();
      if (!row) return archive::archive_failure(row);
      if (!*row) break;
      nlohmann::json entry = explorer_result_stats(count_at(moves, 2), count_at(moves, 3),
                                                   count_at(moves, 4), count_at(moves, 5));
      entry["uci"] = moves.column_text(0);
      entry["san"] = moves.column_text(1);
      entries.push_back(std::move(entry));
    }
    answer["moves"] = std::move(entries);
  }
  {
    auto games_lease = connection.cached(games_sql());
    if (!games_lease) return archive::archive_failure(games_lease);
    archive::Statement& games = **games_lease;
    // The limit asks for one row more than the page (11 for a page of 10), which reveals whether a
    // next page exists.
    if (!bind_common(games, query, bound) || !games.bind(kAfterParameter, query.game_after) ||
        !games.bind(kUciParameter, query.uci) ||
        !games.bind(kLimitParameter, static_cast<std::int64_t>(bound.page_size) + 1)) {
      return archive::archive_failure(connection.last_error());
    }
    nlohmann::json entries = nlohmann::json::array();
    while (true) {
      auto row = games.step();
      if (!row) return archive::archive_failure(row);
      if (!*row) break;
      nlohmann::json entry = nlohmann::json::object();
      entry["id"] = games.column_text(0);
      entry["white"] = player(games, 1);
      entry["black"] = player(games, 2);
      const std::string result = games.column_text(3);
      // Only the two decisive results name a winner; draws and any other result give null.
      entry["winner"] = result == "1-0"   ? nlohmann::json("white")
                        : result == "0-1" ? nlohmann::json("black")
                                          : nlohmann::json(nullptr);
      entry["result"] = result;
      // A NULL played date becomes an empty month string, not null.
      entry["month"] = games.column_is_null(4) ? std::string() : games.column_text(4);
      entry["white_elo"] = optional_integer(games, 5);
      entry["black_elo"] = optional_integer(games, 6);
      entry["revision"] = games.column_int(7);
      entries.push_back(std::move(entry));
    }
    nlohmann::json next = nullptr;
    // With 11 rows for a page of 10, the 11th is dropped and `next` is the 10th id. Sent back as
    // `game_after`, it makes the next page start at the dropped game.
    if (entries.size() > bound.page_size) {
      entries.erase(entries.end() - 1);
      next = entries.back()["id"];
    }
    answer["recentGames"] = std::move(entries);
    answer["next"] = std::move(next);
  }
  answer["position_key"] = bound.key;
  return answer;
}

}  // namespace

// `complete` counts games with a decisive or drawn result; `unknown` is the rest of `total`,
// clamped at 0. Percentages are of complete games: total 10, white 4, draws 2, black 2 gives
// complete 8, unknown 2, and 50/25/25. With no complete game, percentages is null.
nlohmann::json explorer_result_stats(std::uint64_t total, std::uint64_t white, std::uint64_t draws,
                                     std::uint64_t black) {
  const std::uint64_t complete = white + draws + black;
  nlohmann::json stats = nlohmann::json::object();
  stats["total"] = total;
  stats["white"] = white;
  stats["draws"] = draws;
  stats["black"] = black;
  stats["complete"] = complete;
  stats["unknown"] = total >= complete ? total - complete : 0;
  if (complete > 0) {
    const auto share = [complete](std::uint64_t count) {
      return static_cast<double>(count) * 100.0 / static_cast<double>(complete);
    };
    nlohmann::json percentages = nlohmann::json::object();
    percentages["black"] = share(black);
    percentages["draws"] = share(draws);
    percentages["white"] = share(white);
    stats["percentages"] = std::move(percentages);
  } else {
    stats["percentages"] = nullptr;
  }
  return stats;
}

// Restamping first means a lookup under a new stamp empties the cache and misses. A hit is spliced
// to the front, which keeps list iterators valid, so `index_` stays correct. The answer is
// returned as a copy.
std::optional<nlohmann::json> ExplorerAnswerCache::find(const Stamp& stamp,
                                                        const std::string& key) {
  std::lock_guard lock(mutex_);
  restamp_locked(stamp);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->second;
}

// A capacity of 0 stores nothing. A repeated key replaces its answer in place and moves it to the
// front. When full, the back entry, the least recently used, is removed from both the index and
// the list before the new front entry.
void ExplorerAnswerCache::store(const Stamp& stamp, const std::string& key,
                                const nlohmann::json& answer) {
  std::lock_guard lock(mutex_);
  restamp_locked(stamp);
  if (capacity_ == 0) return;
  if (auto found = index_.find(key); found != index_.end()) {
    found->second->second = answer;
    entries_.splice(entries_.begin(), entries_, found->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, answer);
  index_.emplace(key, entries_.begin());
}

// Resetting the stamp makes the next find or store adopt its stamp without comparing.
void ExplorerAnswerCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
  stamp_.reset();
}

std::size_t ExplorerAnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Caller holds `mutex_`. The first call finds no stamp, clears the already empty containers and
// adopts the stamp.
void ExplorerAnswerCache::restamp_locked(const Stamp& stamp) {
  if (stamp_ && *stamp_ == stamp) return;
  entries_.clear();
  index_.clear();
  stamp_ = stamp;
}

// A default query with the initial FEN yields a valid Bound without any client input. Clearing its
// key afterwards makes every statement match nothing while still compiling and walking the index.
std::expected<void, ArchiveError> prepare_explorer_queries(archive::Connection& connection) {
  ExplorerQuery query;
  query.fen = std::string(chess::kInitialFen);
  auto bound = validate(query);
  if (!bound) return std::unexpected(bound.error());
  // A player name beyond ASCII is lower-cased through the locale.
  (void)text::unicode_lower("\xC3\x89");
  // No position has the empty key: each statement only walks down to where it would be.
  bound->key.clear();
  // Reads within one transaction, as a real query does, including the status read.
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  if (auto status = explorer_status(connection); !status) return std::unexpected(status.error());
  for (const std::string& sql : {totals_sql(), moves_sql(), games_sql()}) {
    auto lease = connection.cached(sql);
    if (!lease) return archive::archive_failure(lease);
    archive::Statement& statement = **lease;
    if (!bind_common(statement, query, *bound))
      return archive::archive_failure(connection.last_error());
    // The page's limit must be a number; the other two statements end their parameters earlier.
    if (sql == games_sql() && !statement.bind(kLimitParameter, 1))
      return archive::archive_failure(connection.last_error());
    // One step is enough to run each statement; its row, if any, is discarded and only an error
    // fails.
    if (!statement.step()) return archive::archive_failure(connection.last_error());
  }
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  return {};
}

// Validation runs before any transaction is opened. The status and the answer are read in one
// transaction, so the generation in the stamp belongs to the data the answer was read from.
std::expected<nlohmann::json, ArchiveError> query_explorer(archive::Connection& connection,
                                                           const ExplorerQuery& query,
                                                           ExplorerAnswerCache* cache) {
  auto bound = validate(query);
  if (!bound) return std::unexpected(bound.error());

  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  auto status = explorer_status(connection);
  if (!status) return std::unexpected(status.error());

  std::optional<ExplorerAnswerCache::Stamp> stamp;
  std::string key;
  std::optional<nlohmann::json> answer;
  if (cache != nullptr) {
    // The schema cookie is read only when there is a cache to stamp.
    auto schema_version = connection.query_int(kSchemaVersion);
    if (!schema_version) return archive::archive_failure(schema_version);
    stamp =
        ExplorerAnswerCache::Stamp{*schema_version, (*status)["generation"].get<std::int64_t>()};
    key = cache_key(query, *bound);
    answer = cache->find(*stamp, key);
  }
  if (!answer) {
    auto read = read_answer(connection, query, *bound);
    if (!read) return std::unexpected(read.error());
    // The stored answer lacks the status members. They are added only to the returned copy, so a
    // cached entry never carries stale status.
    if (cache != nullptr) cache->store(*stamp, key, *read);
    answer = std::move(*read);
  }
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());

  // `status` is moved into `index` only as the last step, after every member needed from it has
  // been read.
  const nlohmann::json& index = *status;
  auto complete = index.find("complete");
  // A missing or non-boolean `complete` counts as incomplete, so the answer is marked partial.
  const bool is_complete =
      complete != index.end() && complete->is_boolean() && complete->get<bool>();
  (*answer)["generation"] = index["generation"];
  (*answer)["indexing"] = index["pending"].get<std::int64_t>() > 0;
  (*answer)["partial"] = !is_complete;
  (*answer)["index"] = std::move(*status);
  return std::move(*answer);
}

}  // namespace pellucor::explorer
