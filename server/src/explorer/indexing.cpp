// The take, parse and write steps of indexing one game (see indexing.hpp).
#include "explorer/indexing.hpp"

#include "archive/binary_record.hpp"
#include "archive/bulk_writes.hpp"
#include "archive/planner_statistics.hpp"
#include "chess/san.hpp"
#include "chess/uci.hpp"
#include "explorer/values.hpp"
#include "json/json.hpp"
#include "pgn/builder.hpp"
#include "pgn/tokenizer.hpp"
#include "text/unicode.hpp"

namespace pellucor::explorer {

namespace {

using archive::ArchiveError;

// The queue is taken in game_id order, one game at a time.
constexpr std::string_view kSelectHead =
    "SELECT game_id FROM explorer_queue ORDER BY game_id LIMIT 1";
constexpr std::string_view kSelectDocument = "SELECT revision,document FROM games WHERE id=?1";
constexpr std::string_view kSelectMoves = "SELECT moves FROM game_payloads WHERE game_id=?1";
constexpr std::string_view kSelectFingerprint = "SELECT fingerprint FROM games WHERE id=?1";
constexpr std::string_view kSelectCurrent = "SELECT revision,fingerprint FROM games WHERE id=?1";
constexpr std::string_view kDeletePositions = "DELETE FROM explorer_positions WHERE game_id=?1";
// Eleven positional values. On an existing game_id, every other column is replaced with the new
// value.
constexpr std::string_view kUpsertGame =
    "INSERT INTO explorer_games VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(game_id) DO "
    "UPDATE SET "
    "revision=excluded.revision,status=excluded.status,white=excluded.white,black=excluded."
    "black,white_key=excluded.white_key,black_key=excluded.black_key,played_date=excluded.played_"
    "date,white_elo=excluded.white_elo,black_elo=excluded.black_elo,result=excluded.result";
constexpr std::string_view kInsertPosition = "INSERT INTO explorer_positions VALUES(?1,?2,?3,?4)";
constexpr std::string_view kDequeue = "DELETE FROM explorer_queue WHERE game_id=?1";
// The single state row, id 1, whose generation rises once per indexed game.
constexpr std::string_view kBumpGeneration =
    "UPDATE explorer_state SET generation=generation+1 WHERE id=1";

// The rows of explorer_games once the queue is empty (every game then has one), read from the
// counters the triggers keep: counting the table itself read all of it, some milliseconds under
// the archive lock at every start of a large archive.
constexpr std::string_view kIndexedGames = "SELECT total FROM explorer_progress WHERE id=1";

constexpr std::string_view kVariantTag = "Variant";
constexpr std::string_view kFenTag = "FEN";
constexpr std::string_view kResultTag = "Result";
// The result written when neither the tags nor the movetext give one.
constexpr std::string_view kUnknownResult = "*";

// Variants whose games are standard chess; compared exactly, case included.
bool standard_variant(const std::map<std::string, std::string>& tags) {
  // A game with no Variant tag counts as standard. "chess" in lower case does not match and is
  // treated as unsupported.
  auto variant = tags.find(std::string(kVariantTag));
  if (variant == tags.end()) return true;
  return variant->second == "Chess" || variant->second == "From Position" ||
         variant->second == "Standard";
}

// Records the rows of one walk step. Consecutive steps share a position (the one after a move
// is the one before the next), so its key is kept rather than written twice.
class RowRecorder {
 public:
  explicit RowRecorder(std::set<PositionRow>& rows) : rows_(rows) {}

  // Writes up to three rows: the position alone, the move from it with UCI and SAN (no check
  // marks), and the position after it. The set collapses repeats, such as a position reached
  // twice.
  void record(const chess::Position& before, std::optional<chess::Move> move) {
    const std::string& before_key = key_of(before);
    rows_.emplace(before_key, std::string(), std::string());
    if (!move) return;
    rows_.emplace(before_key, chess::write_uci(*move, chess::CastlingMode::standard),
                  chess::write_san(before, *move, chess::SanMarks::without_check));
    // The position after the move is cached, so the next call, whose `before` is this position,
    // reuses its key.
    last_ = before.after(*move);
    last_key_ = explorer_position_key(*last_);
    rows_.emplace(last_key_, std::string(), std::string());
  }

 private:
  const std::string& key_of(const chess::Position& position) {
    // A miss when nothing is cached yet (the start position) or when the caller's position differs
    // from the cached one.
    if (!last_ || !(*last_ == position)) {
      last_ = position;
      last_key_ = explorer_position_key(position);
    }
    return last_key_;
  }

  std::set<PositionRow>& rows_;
  // The last position keyed and its key; the two always change together.
  std::optional<chess::Position> last_;
  std::string last_key_;
};

// Reads one game's tags and main line into an `IndexedGame`; side variations are skipped.
class IndexedGameVisitor final : public pgn::PgnVisitor {
 public:
  // Invalid UTF-8 in a name or decoded value stops the read. A repeated tag keeps its last value.
  bool on_tag(std::string_view name, std::string_view raw_value) override {
    std::string value = pgn::decode_tag_value(raw_value);
    if (!json::is_valid_utf8(name) || !json::is_valid_utf8(value)) return fail(kInvalidTags);
    game_.tags.insert_or_assign(std::string(name), std::move(value));
    return true;
  }

  bool on_movetext_start() override { return start_moves(); }

  // Starts the moves if movetext came without a start signal. Moves inside variations, or in an
  // unsupported variant, are passed over while the reading goes on. The ply limit is checked
  // before the move is resolved.
  bool on_move(const chess::SanMove& san) override {
    if (!started_ && !start_moves()) return false;
    if (depth_ > 0 || unsupported_) return true;
    if (plies_ >= kMaxIndexedPlies) return fail(kMoveLimit);
    auto move = chess::resolve_san(position_, san);
    if (!move) return fail(kIllegalMove);
    recorder_.record(position_, *move);
    position_.play(*move);
    ++plies_;
    return true;
  }

  // Malformed moves inside a variation are tolerated; only the main line must be readable.
  bool on_malformed_move() override {
    if (depth_ > 0) return true;
    return fail(kMalformedPgn);
  }
  bool on_nag(unsigned) override { return true; }
  bool on_comment(std::string_view) override { return true; }
  bool on_variation_start() override {
    ++depth_;
    return true;
  }
  // Clamped at zero, so an unmatched close cannot make depth_ negative and hide later main-line
  // moves.
  bool on_variation_end() override {
    if (depth_ > 0) --depth_;
    return true;
  }
  // try_emplace: a Result tag already read wins over the movetext's outcome.
  bool on_result(pgn::PgnOutcome outcome) override {
    game_.tags.try_emplace(std::string(kResultTag), pgn::outcome_text(outcome));
    return true;
  }
  // A game with no movetext still gets its status and its start-position row, unless reading
  // already failed.
  void on_game_end() override {
    if (!error_ && !started_) start_moves();
  }

  [[nodiscard]] const std::optional<ArchiveError>& error() const { return error_; }
  [[nodiscard]] IndexedGame take() { return std::move(game_); }

 private:
  // Stores the error and returns false, which the reader takes as a request to stop.
  bool fail(std::string_view message) {
    error_ = archive::invalid_request(message);
    return false;
  }

  // Runs once, when the moves begin, after all tags are known. An unsupported variant sets its
  // status and records no rows, yet reading continues. A FEN tag replaces the start position, and
  // an unreadable FEN stops the read with that error.
  bool start_moves() {
    started_ = true;
    if (!standard_variant(game_.tags)) {
      unsupported_ = true;
      game_.status = std::string(kStatusUnsupportedVariant);
      return true;
    }
    if (auto fen = game_.tags.find(std::string(kFenTag)); fen != game_.tags.end()) {
      auto start = parse_explorer_fen(fen->second);
      if (!start) {
        error_ = start.error();
        return false;
      }
      position_ = std::move(*start);
    }
    game_.status = std::string(kStatusReady);
    recorder_.record(position_, std::nullopt);
    return true;
  }

  IndexedGame game_;
  // Must stay declared after game_, since it binds to game_.rows, which has to be built first.
  RowRecorder recorder_{game_.rows};
  chess::Position position_;
  // Main-line plies played, counted against kMaxIndexedPlies.
  std::uint64_t plies_ = 0;
  // Nesting of open variations; zero on the main line.
  int depth_ = 0;
  bool started_ = false;
  bool unsupported_ = false;
  std::optional<ArchiveError> error_;
};

// Returns a copy, so callers keep the value after the map is gone.
std::optional<std::string> find_tag(const std::map<std::string, std::string>& tags,
                                    std::string_view name) {
  auto found = tags.find(std::string(name));
  if (found == tags.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Reads the queue head, then its revision and document, then its binary moves when the document
// has no PGN, then its fingerprint. Each block releases its statement lease before the next. An
// empty queue gives an empty optional. An unreadable document is kept in `unreadable` instead of
// failing, so the game can still be written as failed.
std::expected<std::optional<QueuedGame>, ArchiveError> take_next_explorer_game(
    archive::Connection& connection) {
  QueuedGame game;
  {
    auto head = connection.cached(kSelectHead);
    if (!head) return archive::archive_failure(head);
    auto row = (*head)->step();
    if (!row) return archive::archive_failure(row);
    // No row, or a null id, both mean an empty queue.
    if (!*row || (*head)->column_is_null(0)) return std::optional<QueuedGame>();
    game.game_id = (*head)->column_text(0);
  }
  std::string document_text;
  {
    auto select_lease = connection.cached(kSelectDocument);
    if (!select_lease) return archive::archive_failure(select_lease);
    archive::Statement& select = **select_lease;
    if (!select.bind(1, game.game_id)) return archive::archive_failure(connection.last_error());
    auto row = select.step();
    if (!row || !*row) return archive::archive_failure(row);
    game.revision = select.column_int(0);
    document_text = select.column_text(1);
  }
  auto document = archive::read_stored_document(document_text);
  if (document) {
    game.document = std::move(*document);
  } else {
    game.unreadable = document.error();
  }
  // A document without PGN is read from game_payloads. A missing payload row marks the game
  // unreadable rather than failing the take.
  if (!game.unreadable && game.document.pgn.empty()) {
    auto select_lease = connection.cached(kSelectMoves);
    if (!select_lease) return archive::archive_failure(select_lease);
    archive::Statement& select = **select_lease;
    if (!select.bind(1, game.game_id)) return archive::archive_failure(connection.last_error());
    auto row = select.step();
    if (!row) return archive::archive_failure(row);
    if (*row) {
      game.moves = select.column_text(0);
    } else {
      game.unreadable = archive::invalid_request(archive::kMissingBinaryPayload);
    }
  }
  {
    auto select_lease = connection.cached(kSelectFingerprint);
    if (!select_lease) return archive::archive_failure(select_lease);
    archive::Statement& select = **select_lease;
    if (!select.bind(1, game.game_id)) return archive::archive_failure(connection.last_error());
    auto row = select.step();
    if (!row || !*row) return archive::archive_failure(row);
    game.fingerprint = select.column_text(0);
  }
  return std::optional<QueuedGame>(std::move(game));
}

// Walks stored binary moves instead of PGN. Tags come only from the document's metadata, and an
// unsupported variant yields the status with no rows.
ParseResult explorer_variant_status(const archive::Document& document, std::string_view moves) {
  IndexedGame game;
  game.tags = document.metadata;
  if (!standard_variant(game.tags)) {
    game.status = std::string(kStatusUnsupportedVariant);
    return game;
  }
  RowRecorder recorder(game.rows);
  auto walked = archive::walk_mainline_moves(
      moves, [&recorder](const chess::Position& position, std::optional<chess::Move> move) {
        recorder.record(position, move);
      });
  if (!walked) return std::unexpected(walked.error());
  game.status = std::string(kStatusReady);
  return game;
}

// Reads exactly one game. Any stop ends in the visitor's error if it set one, otherwise a
// malformed-PGN error. A second read must reach the end of the source, or the PGN holds more than
// one game.
ParseResult parse_indexed_game(const archive::Document& document) {
  auto reader = pgn::PgnReader::borrowing(document.pgn);
  IndexedGameVisitor visitor;
  switch (reader.read_game(visitor)) {
    case pgn::PgnReadStatus::reading_failure:
      return std::unexpected(archive::invalid_request(kMalformedPgn));
    case pgn::PgnReadStatus::end_of_source:
      return std::unexpected(archive::invalid_request(kEmptyPgn));
    case pgn::PgnReadStatus::stopped_in_tags:
    case pgn::PgnReadStatus::stopped_in_movetext:
      reader.skip_rest_of_game(true);
      if (visitor.error()) return std::unexpected(*visitor.error());
      return std::unexpected(archive::invalid_request(kMalformedPgn));
    case pgn::PgnReadStatus::game_ended:
      if (visitor.error()) return std::unexpected(*visitor.error());
      break;
  }
  pgn::DiscardingPgnVisitor rest;
  switch (reader.read_game(rest)) {
    case pgn::PgnReadStatus::end_of_source:
      break;
    case pgn::PgnReadStatus::reading_failure:
      return std::unexpected(archive::invalid_request(kMalformedPgn));
    default:
      return std::unexpected(archive::invalid_request(kOneGameOnly));
  }
  IndexedGame game = visitor.take();
  // Metadata overrides the PGN's own tags, so the variant is checked again. For example, a PGN
  // with no Variant tag but metadata Variant "Crazyhouse" loses the rows the visitor recorded.
  for (const auto& [name, value] : document.metadata) game.tags.insert_or_assign(name, value);
  if (!standard_variant(game.tags)) {
    game.status = std::string(kStatusUnsupportedVariant);
    game.rows.clear();
  }
  return game;
}

// An unreadable game fails first. Stored moves take precedence over PGN.
ParseResult parse_queued_game(const QueuedGame& game) {
  if (game.unreadable) return std::unexpected(*game.unreadable);
  if (game.moves) return explorer_variant_status(game.document, *game.moves);
  return parse_indexed_game(game.document);
}

archive::SqliteResult<void> bump_explorer_generation(archive::Connection& connection) {
  auto bump = connection.cached(kBumpGeneration);
  if (!bump) return std::unexpected(bump.error());
  return (*bump)->run();
}

// Writes one game's index in a single transaction, but only if the game still has the revision and
// fingerprint it was taken with. Otherwise it returns success without writing. A failed parse is
// written with status failed, no tags and no rows.
std::expected<void, ArchiveError> index_explorer_game(archive::Connection& connection,
                                                      std::string_view game_id,
                                                      std::int64_t revision,
                                                      std::string_view fingerprint,
                                                      const ParseResult& parsed) {
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  {
    auto select_lease = connection.cached(kSelectCurrent);
    if (!select_lease) return archive::archive_failure(select_lease);
    archive::Statement& select = **select_lease;
    if (!select.bind(1, game_id)) return archive::archive_failure(connection.last_error());
    auto row = select.step();
    if (!row) return archive::archive_failure(row);
    // Changed or deleted since it was taken: the rolled-back transaction leaves the game queued
    // (changed) or gone (deleted).
    if (!*row || select.column_int(0) != revision || select.column_text(1) != fingerprint) {
      return {};
    }
  }

  // Static empties give the references below something to bind to when the parse failed.
  static const std::map<std::string, std::string> kNoTags;
  static const std::set<PositionRow> kNoRows;
  const std::string status = parsed ? parsed->status : std::string(kStatusFailed);
  const auto& tags = parsed ? parsed->tags : kNoTags;
  const auto& rows = parsed ? parsed->rows : kNoRows;

  const auto white_tag = find_tag(tags, "White");
  const auto black_tag = find_tag(tags, "Black");
  const auto white = explorer_player_name(white_tag ? &*white_tag : nullptr);
  const auto black = explorer_player_name(black_tag ? &*black_tag : nullptr);
  // Lower-cased keys beside the names, for matching players regardless of case.
  const auto white_key = white ? std::optional(text::unicode_lower(*white)) : std::nullopt;
  const auto black_key = black ? std::optional(text::unicode_lower(*black)) : std::nullopt;
  const auto date_tag = find_tag(tags, "Date");
  const auto played_date = date_tag ? normalize_explorer_date(*date_tag) : std::nullopt;
  const auto white_elo_tag = find_tag(tags, "WhiteElo");
  const auto black_elo_tag = find_tag(tags, "BlackElo");
  const auto white_elo = parse_explorer_elo(white_elo_tag ? &*white_elo_tag : nullptr);
  const auto black_elo = parse_explorer_elo(black_elo_tag ? &*black_elo_tag : nullptr);
  const std::string result = find_tag(tags, kResultTag).value_or(std::string(kUnknownResult));

  {
    // Old position rows go first, so rows from an earlier revision do not remain beside the new
    // ones.
    auto remove_lease = connection.cached(kDeletePositions);
    if (!remove_lease) return archive::archive_failure(remove_lease);
    archive::Statement& remove = **remove_lease;
    if (!remove.bind(1, game_id) || !remove.run())
      return archive::archive_failure(connection.last_error());
  }
  {
    auto upsert_lease = connection.cached(kUpsertGame);
    if (!upsert_lease) return archive::archive_failure(upsert_lease);
    archive::Statement& upsert = **upsert_lease;
    if (!upsert.bind(1, game_id) || !upsert.bind(2, revision) || !upsert.bind(3, status) ||
        !bind_optional(upsert, 4, white) || !bind_optional(upsert, 5, black) ||
        !bind_optional(upsert, 6, white_key) || !bind_optional(upsert, 7, black_key) ||
        !bind_optional(upsert, 8, played_date) || !bind_optional(upsert, 9, white_elo) ||
        !bind_optional(upsert, 10, black_elo) || !upsert.bind(11, result) || !upsert.run()) {
      return archive::archive_failure(connection.last_error());
    }
  }
  // Failed and unsupported games have no rows, so no insert statement is prepared for them.
  if (!rows.empty()) {
    auto insert_lease = connection.cached(kInsertPosition);
    if (!insert_lease) return archive::archive_failure(insert_lease);
    archive::Statement& insert = **insert_lease;
    for (const auto& [position, uci, san] : rows) {
      // `reset` also clears the bindings.
      if (!insert.bind(1, game_id) || !insert.bind(2, position) || !insert.bind(3, uci) ||
          !insert.bind(4, san) || !insert.run() || !insert.reset()) {
        return archive::archive_failure(connection.last_error());
      }
    }
  }
  {
    // Dequeued inside the same transaction, so the queue row goes only together with the written
    // index.
    auto dequeue_lease = connection.cached(kDequeue);
    if (!dequeue_lease) return archive::archive_failure(dequeue_lease);
    archive::Statement& dequeue = **dequeue_lease;
    if (!dequeue.bind(1, game_id) || !dequeue.run())
      return archive::archive_failure(connection.last_error());
  }
  if (auto bumped = bump_explorer_generation(connection); !bumped) {
    return archive::archive_failure(bumped);
  }
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  return {};
}

// Passes the revision and fingerprint taken from the queue, so a change made after the take is
// detected at write time.
std::expected<void, ArchiveError> write_indexed_game(archive::Connection& connection,
                                                     const QueuedGame& game,
                                                     const ParseResult& parsed) {
  return index_explorer_game(connection, game.game_id, game.revision, game.fingerprint, parsed);
}

// Saves the current wal_autocheckpoint before bulk-write settings replace it, for
// end_backlog_settings to restore.
archive::SqliteResult<ConnectionSettings> begin_backlog_settings(archive::Connection& connection) {
  ConnectionSettings before;
  auto autocheckpoint = connection.query_int("PRAGMA wal_autocheckpoint");
  if (!autocheckpoint) return std::unexpected(autocheckpoint.error());
  before.autocheckpoint = *autocheckpoint;
  if (auto set = archive::use_bulk_write_settings(connection); !set) {
    return std::unexpected(set.error());
  }
  return before;
}

// Restores the saved autocheckpoint, then truncates the write-ahead log.
archive::SqliteResult<void> end_backlog_settings(archive::Connection& connection,
                                                 const ConnectionSettings& before) {
  // shrink_memory gives back the pages that the backlog's reads cached.
  return connection.execute("PRAGMA wal_autocheckpoint=" + std::to_string(before.autocheckpoint) +
                            ";PRAGMA shrink_memory;PRAGMA wal_checkpoint(TRUNCATE);");
}

// True only when statistics were stale and analysis ran. Fresh statistics return false without
// analysing.
std::expected<bool, ArchiveError> refresh_explorer_statistics(archive::Connection& connection) {
  auto rows = connection.query_int(kIndexedGames);
  if (!rows) return archive::archive_failure(rows);
  auto analysed = archive::analysed_rows(connection, "explorer_games", "explorer_status_counts");
  if (!analysed) return archive::archive_failure(analysed);
  if (!archive::statistics_stale(*analysed, *rows)) return false;
  if (auto analysed_now = archive::analyze_archive(connection); !analysed_now) {
    return archive::archive_failure(analysed_now);
  }
  return true;
}

}  // namespace pellucor::explorer
