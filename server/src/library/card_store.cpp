// Library card writes (see card_store.hpp).
#include "library/card_store.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "archive/game_rows.hpp"
#include "host/events.hpp"
#include "json/json.hpp"
#include "library/cache.hpp"
#include "library/card_summary.hpp"
#include "pgn/reader.hpp"
#include "text/unicode.hpp"

namespace pellucor::library {

namespace {

using archive::ArchiveError;
using archive::Connection;
using Json = nlohmann::json;

// The twelve placeholders follow the column order of library_cards, which write_card binds field
// by field. REPLACE overwrites a game's earlier card.
constexpr std::string_view kInsertCard =
    "INSERT OR REPLACE INTO library_cards VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
constexpr std::string_view kClearDirtyMark = "DELETE FROM library_dirty WHERE id=?1";
// In SQLite, CROSS JOIN fixes library_dirty as the outer loop. A mark whose game no longer exists
// produces no row and is removed when every mark is cleared afterwards.
constexpr std::string_view kSelectDirty =
    "SELECT g.id,g.revision,g.updated_at,g.document FROM library_dirty d CROSS JOIN games g ON "
    "g.id=d.id";
constexpr std::string_view kClearDirty = "DELETE FROM library_dirty";
// IGNORE means a mark that is already present is not an error.
constexpr std::string_view kKeepDirty = "INSERT OR IGNORE INTO library_dirty VALUES(?1)";
constexpr std::string_view kRemoveCard = "DELETE FROM library_cards WHERE id=?1";
// Games already reported while this connection is open: a game that stays unreadable is tried
// again before every listing, and one event line says all there is to say about it.
constexpr std::string_view kCreateReported =
    "CREATE TEMP TABLE IF NOT EXISTS library_unreadable_reported(id TEXT NOT NULL,revision "
    "INTEGER NOT NULL,PRIMARY KEY(id,revision))";
// IGNORE leaves changes() at zero when the (id, revision) pair is already present, and that tells
// the caller this pair was reported before.
constexpr std::string_view kMarkReported =
    "INSERT OR IGNORE INTO temp.library_unreadable_reported VALUES(?1,?2)";
// These names and their order fix the field order of the search text.
constexpr std::array<std::string_view, 6> kSearchMembers{"title",  "white", "black",
                                                         "source", "venue", "playedAt"};

// Only integral numbers convert. An unsigned value above INT64_MAX, a float or a missing member
// gives nothing.
std::optional<std::int64_t> signed_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

const Json* find_member(const Json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Json& summary, std::string_view name) {
  const Json* value = find_member(summary, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<void, ArchiveError> write_card(archive::Statement& insert, const CardRow& row) {
  const auto bind_text = [&insert](int index, const std::optional<std::string>& text) {
    return text ? insert.bind(index, *text) : insert.bind_null(index);
  };
  // The statement is reset first because the same one is reused for every card. favorite is bound
  // as 1, 0 or null, and any missing text member is bound as null.
  if (!insert.reset() || !insert.bind(1, row.id) || !insert.bind(2, row.revision) ||
      !insert.bind(3, row.updated) || !insert.bind(4, row.moves) || !bind_text(5, row.category) ||
      !(row.favorite ? insert.bind(6, *row.favorite) : insert.bind_null(6)) ||
      !bind_text(7, row.white) || !bind_text(8, row.black) || !bind_text(9, row.profile) ||
      !bind_text(10, row.analysis) || !insert.bind(11, row.search) ||
      !insert.bind(12, row.summary) || !insert.run()) {
    return archive::archive_failure(insert.last_error());
  }
  return {};
}

// Rebuilds one card; an error of code archive_failed is a database failure, any other says that
// the game itself no longer reads.
std::expected<void, ArchiveError> rebuild_card(Connection& connection, archive::Statement& insert,
                                               const std::string& id, std::uint64_t revision,
                                               std::int64_t updated_at, const std::string& stored) {
  auto document = archive::load_game_document(connection, id, stored);
  if (!document) return std::unexpected(document.error());
  auto games = pgn::parse_pgn_games(document->pgn);
  if (!games) return std::unexpected(games.error());
  // A document whose PGN parses but holds no game is reported as invalid_request, so the rebuild
  // treats it as unreadable rather than as a database failure.
  if (games->empty()) {
    return std::unexpected(
        ArchiveError{archive::kCodeInvalidRequest, std::string(kMissingPgnGame)});
  }
  // Only the first game of the PGN feeds the card.
  auto row = card_row(id, revision, updated_at,
                      build_card_summary(id, revision, updated_at, *document, games->front()));
  if (!row) return std::unexpected(row.error());
  return write_card(insert, *row);
}

struct UnreadableCard {
  std::string id;
  std::int64_t revision = 0;
  std::string message;
  // Set after the mark in the temp table: true when this id and revision had already been logged
  // on this connection.
  bool reported_before = false;
};

}  // namespace

std::string library_search_lower(std::string_view text) { return text::unicode_lower(text); }

std::array<std::string, 6> summary_text_fields(const std::array<std::string_view, 6>& names,
                                               const Json& summary) {
  std::array<std::string, 6> texts;
  // Anything other than an object yields six empty texts.
  if (!summary.is_object()) return texts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json* value = find_member(summary, names[i]);
    if (value != nullptr && value->is_string()) texts[i] = value->get<std::string>();
  }
  return texts;
}

std::string card_search_text(const Json& summary) {
  const auto texts = summary_text_fields(kSearchMembers, summary);
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Missing members still receive their blank, so there are always five separators. For example,
    // title "A vs B" and white "A" with nothing else give "a vs b a" followed by four blanks.
    if (i != 0) joined += ' ';
    joined += texts[i];
  }
  return library_search_lower(joined);
}

std::expected<CardRow, ArchiveError> card_row(std::string_view id, std::uint64_t revision,
                                              std::int64_t updated_at, Json summary) {
  // Revisions and move counts live in signed 64-bit SQLite integers; a larger value cannot be
  // stored, which is a failed write like any other.
  if (revision > static_cast<std::uint64_t>(INT64_MAX)) return archive::archive_failure();
  // The summary is this function's own copy, so erasing "opening" leaves the caller's summary
  // unchanged.
  if (summary.is_object()) summary.erase("opening");
  const Json empty = Json::object();
  const Json& fields = summary.is_object() ? summary : empty;

  CardRow row;
  row.id = id;
  row.revision = static_cast<std::int64_t>(revision);
  // A valid integer in updatedAt overrides the game's update time. A missing, non-integer or
  // out-of-range value falls back to updated_at.
  row.updated = signed_integer(find_member(fields, "updatedAt")).value_or(updated_at);
  if (const Json* count = find_member(fields, "moves"); count != nullptr) {
    if (count->is_number_unsigned() &&
        count->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return archive::archive_failure();
    }
    // A negative or non-integer count leaves moves at 0. Only an unsigned count too large for a
    // signed integer fails the row.
    if (auto number = signed_integer(count); number && *number >= 0) row.moves = *number;
  }
  row.category = text_member(fields, "category");
  if (const Json* favorite = find_member(fields, "favorite");
      favorite != nullptr && favorite->is_boolean()) {
    // A non-boolean favorite stays empty and is bound as null.
    row.favorite = favorite->get<bool>() ? 1 : 0;
  }
  row.white = text_member(fields, "white");
  row.black = text_member(fields, "black");
  row.profile = text_member(fields, "trainingProfileId");
  row.analysis = text_member(fields, "analysisStatus");
  // Search text and stored JSON both use the summary after "opening" has been erased. When the
  // summary is not an object, the search text is five blanks.
  row.search = card_search_text(summary);
  row.summary = pellucor::json::write_json(summary);
  return row;
}

std::expected<CardWriter, ArchiveError> CardWriter::prepare(Connection& connection) {
  auto insert = connection.prepare(kInsertCard);
  auto clear = connection.prepare(kClearDirtyMark);
  if (!insert || !clear) return archive::archive_failure(insert, clear);
  CardWriter writer;
  writer.insert_ = std::move(*insert);
  writer.clear_ = std::move(*clear);
  return writer;
}

std::expected<void, ArchiveError> CardWriter::store(const CardRow& row) {
  // The card is written before the mark is cleared, so if the insert fails the game stays marked
  // dirty.
  if (auto written = write_card(insert_, row); !written) return written;
  if (!clear_.reset() || !clear_.bind(1, row.id) || !clear_.run())
    return archive::archive_failure(clear_.last_error());
  return {};
}

std::expected<void, ArchiveError> store_library_card(Connection& connection, std::string_view id,
                                                     std::uint64_t revision,
                                                     std::int64_t updated_at, const Json& summary) {
  auto row = card_row(id, revision, updated_at, summary);
  if (!row) return std::unexpected(row.error());
  // Both statements are compiled again on every call; CardWriter::prepare and store reuse them
  // across many games.
  auto writer = CardWriter::prepare(connection);
  if (!writer) return std::unexpected(writer.error());
  return writer->store(*row);
}

std::expected<void, ArchiveError> refresh_dirty_library_cards(Connection& connection) {
  auto transaction = archive::Transaction::begin(connection);
  if (!transaction) return archive::archive_failure(transaction);
  std::vector<UnreadableCard> unreadable;
  {
    auto select = connection.prepare(kSelectDirty);
    auto insert = connection.prepare(kInsertCard);
    if (!select || !insert) return archive::archive_failure(select, insert);
    while (true) {
      auto row = select->step();
      if (!row) return archive::archive_failure(row);
      if (!*row) break;
      const std::int64_t revision = select->column_int(1);
      // A negative revision cannot be converted to the unsigned revision, so the whole rebuild
      // fails.
      if (revision < 0) return archive::archive_failure();
      std::string id = select->column_text(0);
      auto rebuilt = rebuild_card(connection, *insert, id, static_cast<std::uint64_t>(revision),
                                  select->column_int(2), select->column_text(3));
      if (rebuilt) continue;
      // A database failure returns without reaching the commit below. Any other error marks only
      // this game as unreadable, and the loop goes on to the next card.
      if (rebuilt.error().code == archive::kCodeArchiveFailed) return rebuilt;
      unreadable.push_back(UnreadableCard{std::move(id), revision, rebuilt.error().message});
    }
  }
  // Every mark is cleared, including marks whose game has vanished. Unreadable games are marked
  // again just below.
  if (!connection.execute(kClearDirty)) return archive::archive_failure(connection.last_error());
  // A game that no longer reads keeps its mark and loses its card, so it is listed nowhere
  // until it is repaired or deleted, and the rest of the library stays usable.
  bool removed_card = false;
  for (const UnreadableCard& card : unreadable) {
    auto keep = connection.prepare(kKeepDirty);
    if (!keep || !keep->bind(1, card.id) || !keep->run())
      return archive::archive_failure(connection.last_error());
    auto remove = connection.prepare(kRemoveCard);
    if (!remove || !remove->bind(1, card.id) || !remove->run())
      return archive::archive_failure(connection.last_error());
    // changes() reflects the DELETE just run, so it is counted only when an unreadable game
    // actually had a card to remove.
    removed_card = removed_card || connection.changes() > 0;
  }
  // The totals and facets kept for the library counted the card that is gone.
  if (removed_card) {
    if (auto invalidated = invalidate_query_cache(connection); !invalidated) {
      return std::unexpected(invalidated.error());
    }
  }
  // The temp table is created only when something needs to be recorded in it.
  if (!unreadable.empty() && !connection.execute(kCreateReported))
    return archive::archive_failure(connection.last_error());
  for (UnreadableCard& card : unreadable) {
    auto mark = connection.prepare(kMarkReported);
    if (!mark || !mark->bind(1, card.id) || !mark->bind(2, card.revision) || !mark->run()) {
      return archive::archive_failure(connection.last_error());
    }
    // The key includes the revision, so a new revision of a game that is still unreadable gets
    // logged again.
    card.reported_before = connection.changes() == 0;
  }
  // Events are logged only after the commit has succeeded.
  if (!transaction->commit()) return archive::archive_failure(connection.last_error());
  for (const UnreadableCard& card : unreadable) {
    if (card.reported_before) continue;
    host::log_event(kEventLibraryCardUnreadable, {{"id", card.id}, {"message", card.message}});
  }
  return {};
}

}  // namespace pellucor::library
