// The cards that the archive's writes store are exactly the cards the dirty-card rebuild makes
// from the stored games: after an import (the HTTP import's commit and the automatic import's
// batches), after a restore of a whole-archive backup, and after an update, whose card keeps the
// time read before its transaction instead of the row's `updated_at`.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "archive/game_update.hpp"
#include "archive/json_backup.hpp"
#include "archive/search.hpp"
#include "archive_service/read_models.hpp"
#include "import/batches.hpp"
#include "library/card_store.hpp"
#include "pgn/tokenizer.hpp"
#include "server/archive/ops_test_support.hpp"

namespace pellucor::test {
namespace {

using archive::Connection;
using nlohmann::json;

// One stored card: its columns but the summary as text, and the summary read back.
struct Card {
  std::string columns;  // revision|updated|moves|category|favorite|white|black|profile|...
  std::int64_t updated = 0;
  json summary;
  friend bool operator==(const Card&, const Card&) = default;
};
using Cards = std::map<std::string, Card>;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CardRebuildTest : public ArchiveFixture {
 protected:
  Cards cards() {
    Cards found;
    locked([&](Connection& c) {
      auto select = c.prepare(
          "SELECT id,revision,updated,moves,category,favorite,white,black,profile,analysis,"
          "search,summary FROM library_cards ORDER BY id");
      EXPECT_TRUE(select);
      if (!select) return;
      for (;;) {
        auto row = select->step();
        EXPECT_TRUE(row);
        if (!row || !*row) return;
        Card card;
        for (int column = 1; column <= 10; ++column) {
          card.columns += (select->column_is_null(column) ? "NULL" : select->column_text(column));
          card.columns += '|';
        }
        card.updated = select->column_int(2);
        card.summary = json::parse(select->column_text(11), nullptr, false);
        found[select->column_text(0)] = std::move(card);
      }
    });
    return found;
  }

  // What the rebuild makes of every stored game.
  Cards rebuilt_cards() {
    query("INSERT OR IGNORE INTO library_dirty SELECT id FROM games");
    auto rebuilt = locked([](Connection& c) { return library::refresh_dirty_library_cards(c); });
    EXPECT_TRUE(rebuilt) << rebuilt.error().message;
    return cards();
  }

  // The automatic import's way in: batches of a PGN stream, each committed with its checkpoint.
  void import_in_batches(const std::string& pgn) {
    auto reader = pgn::PgnReader::borrowing(pgn);
    for (std::uint64_t number = 0;; ++number) {
      auto batch = import::prepare_pgn_batch(reader);
      ASSERT_TRUE(batch) << batch.error();
      if (batch->consumed == 0) return;
      auto stats = locked(
          [&](Connection& c) { return import::commit_import_batch(c, "job", number, *batch); });
      ASSERT_TRUE(stats) << stats.error().message;
    }
  }
};

TEST_F(CardRebuildTest, ImportedAndRestoredCardsAreTheRebuildsCards) {
  import_pgn(read_file(test_data("pgn/chessalyzer/chessdotcom-headers.pgn")));
  import_in_batches(read_file(test_data("7z/src/games/lichess100.pgn")));
  const Cards imported = cards();
  ASSERT_GT(imported.size(), 100u);
  EXPECT_EQ(query("SELECT count(*) FROM games"), std::to_string(imported.size()));
  EXPECT_EQ(rebuilt_cards(), imported);

  // The same games restored into an empty archive: their cards are rebuilt from the restored
  // rows, times included, and equal the rebuild's there too.
  auto backup = locked([](Connection& c) { return archive::export_backup(c); });
  ASSERT_TRUE(backup) << backup.error().message;
  TempDir other("card-restore");
  std::swap(dir_, other);
  reopen();
  auto restored = locked([&](Connection& c) {
    return archive::restore_backup(c, *backup, archive_service::archive_read_models());
  });
  ASSERT_TRUE(restored) << restored.error().message;
  const Cards after_restore = cards();
  EXPECT_EQ(after_restore, imported);
  EXPECT_EQ(rebuilt_cards(), after_restore);
  close();
  std::swap(dir_, other);
}

TEST_F(CardRebuildTest, AnUpdatesCardDiffersFromTheRebuildOnlyByItsSummaryTime) {
  const std::string id =
      import_pgn(knight_game("Ann", "Bob", "2020.01.01", "1-0", 8, "[ECO \"A04\"]\n"))["ids"][0];
  auto game = locked([&](Connection& c) { return archive::require_game(c, id); });
  ASSERT_TRUE(game);
  archive::Document edited = game->document;
  edited.pgn = knight_game("Ann", "Bob", "2020.01.01", "1-0", 12, "[Site \"Oslo\"]\n");
  edited.metadata["White"] = "Ann Other";  // metadata wins over the tag it merges
  const std::int64_t before = now_ms();
  auto updated = locked([&](Connection& c) {
    return archive::update_game(c, id, 1, edited, archive_service::archive_read_models());
  });
  ASSERT_TRUE(updated) << updated.error().message;
  const std::int64_t after = now_ms();

  const Card stored = cards().at(id);
  const std::int64_t updated_at = std::stoll(query("SELECT updated_at FROM games"));
  // The summary's time is read before the row's, and the card's column follows the summary.
  ASSERT_TRUE(stored.summary["updatedAt"].is_number_integer()) << stored.summary.dump();
  const std::int64_t summary_time = stored.summary["updatedAt"].get<std::int64_t>();
  EXPECT_EQ(stored.updated, summary_time);
  EXPECT_LE(before, summary_time);
  EXPECT_LE(summary_time, updated_at);
  EXPECT_LE(updated_at, after);

  // The rebuild reads `updated_at` instead; everything else is the same card.
  Card expected = stored;
  expected.summary["updatedAt"] = updated_at;
  expected.updated = updated_at;
  expected.columns.replace(expected.columns.find('|') + 1, std::to_string(summary_time).size(),
                           std::to_string(updated_at));
  EXPECT_EQ(rebuilt_cards().at(id), expected);
}

}  // namespace
}  // namespace pellucor::test
