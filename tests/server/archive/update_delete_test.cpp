// Game update and delete against a real archive file: revisions, identical content, the run
// check of a delete, and what a delete takes with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/analysis_runs.hpp"
#include "archive/game_update.hpp"
#include "archive/search.hpp"
#include "archive/transfer.hpp"
#include "archive_service/read_models.hpp"
#include "ops_test_support.hpp"

namespace pellucor::test {
namespace {

using archive::Connection;
using archive::Document;
using archive::RunRevisionPair;
using nlohmann::json;

// Builds a minimal run from the given id, revision and engine name, with a fixed creation value
// and an empty game_analysis list.
archive::Run update_run_of(const std::string& id, std::uint64_t revision,
                           const std::string& engine) {
  return archive::Run{id, revision, 1700000000000, json{{"engine_name", engine}},
                      json{{"game_analysis", json::array()}}};
}

// Imports two different games, a_ and b_, each starting at revision 1.
class UpdateDeleteTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    a_pgn_ = knight_game("Ann", "Bob", "2020.01.01", "1-0");
    b_pgn_ = knight_game("Cid", "Dan", "2020.01.02", "0-1");
    auto ids = import_pgn(a_pgn_ + b_pgn_)["ids"];
    a_ = ids[0];
    b_ = ids[1];
  }

  // The read models are passed with the update so that derived rows such as library_cards change
  // in the same transaction, as the first test checks.
  std::expected<archive::Game, archive::ArchiveError> update(const std::string& id,
                                                             std::uint64_t revision,
                                                             Document document) {
    return locked([&](Connection& c) {
      return archive::update_game(c, id, revision, std::move(document),
                                  archive_service::archive_read_models());
    });
  }
  // Without a run list, no run check is made. A list, even an empty one, must match the stored
  // runs exactly, as the last test shows.
  std::expected<json, archive::ArchiveError> remove(
      const std::string& id, std::uint64_t revision,
      const std::optional<std::vector<RunRevisionPair>>& runs = std::nullopt) {
    return locked([&](Connection& c) { return archive::delete_game(c, id, revision, runs); });
  }
  // Stores the runs in a transaction of its own and commits it, so they are in the database before
  // the call under test. Any failing step ends the test.
  void add_runs(const std::string& id, const std::vector<archive::Run>& runs) {
    auto lock = handle_->connection->lock();
    ASSERT_TRUE(lock);
    auto transaction = archive::Transaction::begin(lock->connection());
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(archive::store_document_runs(lock->connection(), id, runs));
    ASSERT_TRUE(transaction->commit());
  }

  std::string a_pgn_, b_pgn_, a_, b_;
};

TEST_F(UpdateDeleteTest, UpdateRaisesTheRevisionOnceAndRefusesAStaleOne) {
  Document edited = document_of(knight_game("Ann", "Bob", "2020.01.01", "1-0", 10));
  // Updating at the current revision 1 gives revision 2; sending revision 1 again is then stale
  // and refused as a conflict.
  auto first = update(a_, 1, edited);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->revision, 2u);
  EXPECT_EQ(first->id, a_);
  EXPECT_NE(first->document.pgn.find("5. Nf3"), std::string::npos);
  auto again = update(a_, 1, edited);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, errors::Code::conflict);
  EXPECT_EQ(again.error().message, archive::kRevisionChanged);
  // The card follows the game in the same transaction.
  EXPECT_EQ(query("SELECT revision||':'||moves FROM library_cards WHERE id='" + a_ + "'"), "2:10");
  // library_dirty stays empty because the card was rewritten at once rather than marked for later.
  EXPECT_EQ(query("SELECT count(*) FROM library_dirty"), "0");
  EXPECT_EQ(query("SELECT created_at<=updated_at FROM games WHERE id='" + a_ + "'"), "1");

  // Saving the same content again is not a duplicate of itself.
  auto unchanged = update(a_, 2, edited);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  // The identical-content check leaves out the game's own row, so the same content saved at
  // revision 2 becomes revision 3.
  EXPECT_EQ(unchanged->revision, 3u);
}

// Content identical to b's counts as a duplicate even with different analysis runs, so runs take
// no part in that comparison. The refusal leaves a's row and its only run, r1, untouched, and r9
// is not stored.
TEST_F(UpdateDeleteTest, UpdateToAnotherGamesContentIsRefusedAndChangesNothing) {
  add_runs(a_, {update_run_of("r1", 1, "Stockfish")});
  const std::string before =
      query("SELECT revision,document,fingerprint FROM games WHERE id='" + a_ + "'");
  auto b = locked([&](Connection& c) { return archive::require_game(c, b_); });
  ASSERT_TRUE(b);
  Document copy_of_b = b->document;
  copy_of_b.analysis_runs = {update_run_of("r9", 1, "Ethereal")};
  auto refused = update(a_, 1, copy_of_b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, errors::Code::conflict);
  EXPECT_EQ(refused.error().message, archive::kIdenticalVersionExists);
  EXPECT_EQ(query("SELECT revision,document,fingerprint FROM games WHERE id='" + a_ + "'"), before);
  EXPECT_EQ(query("SELECT group_concat(id) FROM analysis_runs WHERE game_id='" + a_ + "'"), "r1");
}

TEST_F(UpdateDeleteTest, UpdateAddsNewRunsAndKeepsStoredOnes) {
  add_runs(a_, {update_run_of("r1", 1, "Stockfish")});
  // Runs in an update are added to the stored ones: r1 stays and r2 joins it.
  Document edited = document_of(a_pgn_);
  edited.analysis_runs = {update_run_of("r2", 1, "Ethereal")};
  auto updated = update(a_, 1, edited);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(query("SELECT group_concat(id) FROM (SELECT id FROM analysis_runs WHERE game_id='" +
                  a_ + "' ORDER BY id)"),
            "r1,r2");
  // An unknown id fails with the same not_found error the lookups give.
  auto missing = update("no-such-game", 1, document_of(a_pgn_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), archive::not_found());
}

TEST_F(UpdateDeleteTest, DeleteChecksRevisionThenRemovesEverythingOfTheGame) {
  // c1 starts at revision 1 and c2 at revision 5, and both hold a_.
  query(
      "INSERT INTO collections VALUES('c1','One',1),('c2','Two',5);INSERT INTO memberships "
      "VALUES('c1','" +
      a_ + "'),('c2','" + a_ + "')");
  add_runs(a_, {update_run_of("r1", 1, "Stockfish")});
  // a_ is at revision 1, so revision 2 is stale.
  auto stale = remove(a_, 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, archive::kRevisionChanged);
  auto unknown = remove("no-such-game", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), archive::not_found());

  auto deleted = remove(a_, 1);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->dump(), R"({"deleted":")" + a_ + R"("})");
  for (const char* table :
       {"games WHERE id", "game_payloads WHERE game_id", "analysis_runs WHERE game_id",
        "memberships WHERE game_id", "library_cards WHERE id", "library_dirty WHERE id"}) {
    EXPECT_EQ(query(std::string("SELECT count(*) FROM ") + table + "='" + a_ + "'"), "0") << table;
  }
  // Removing a_ from both collections raises each collection's revision by one: 1 becomes 2, and 5
  // becomes 6.
  EXPECT_EQ(query("SELECT group_concat(revision) FROM (SELECT revision FROM collections ORDER "
                  "BY id)"),
            "2,6");
  // Only b's card remains.
  EXPECT_EQ(query("SELECT count(*) FROM library_cards"), "1");
}

// A run mismatch is reported even when the revision is also wrong. An unknown game listed with
// runs fails the run check because it stores none, while an empty list for it passes that check
// and reaches not_found.
TEST_F(UpdateDeleteTest, DeleteRunCheckComesFirstAndIgnoresListOrder) {
  // r1 is stored at revision 3 and r2 at revision 1.
  add_runs(a_, {update_run_of("r1", 3, "Stockfish"), update_run_of("r2", 1, "Stockfish")});
  const std::vector<RunRevisionPair> listed = {{"r2", 1}, {"r1", 3}};
  struct Case {
    const char* name;
    std::string id;
    std::uint64_t revision;
    std::optional<std::vector<RunRevisionPair>> runs;
    std::string message;  // empty: succeeds
  };
  // The cases run in order on the same games, and every failing case needs a_ still present. So
  // the two that succeed, deleting a_ and then b_, come last, and no game is left at the end.
  const Case cases[] = {
      {"r1 at another revision", a_, 1, std::vector<RunRevisionPair>{{"r2", 1}, {"r1", 4}},
       std::string(archive::kRunsChangedDuringTransfer)},
      {"a run missing from the list", a_, 1, std::vector<RunRevisionPair>{{"r1", 3}},
       std::string(archive::kRunsChangedDuringTransfer)},
      {"empty list for a game with runs", a_, 1, std::vector<RunRevisionPair>{},
       std::string(archive::kRunsChangedDuringTransfer)},
      {"run conflict wins over a stale revision", a_, 9, std::vector<RunRevisionPair>{},
       std::string(archive::kRunsChangedDuringTransfer)},
      {"unknown game with runs listed", "nope", 1, listed,
       std::string(archive::kRunsChangedDuringTransfer)},
      {"unknown game with an empty list", "nope", 1, std::vector<RunRevisionPair>{},
       std::string(archive::kResourceNotFound)},
      {"unknown game without a list", "nope", 1, std::nullopt,
       std::string(archive::kResourceNotFound)},
      {"matching runs in another order", a_, 1, listed, ""},
      {"empty list for a game without runs", b_, 1, std::vector<RunRevisionPair>{}, ""},
  };
  for (const Case& c : cases) {
    auto result = remove(c.id, c.revision, c.runs);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
  EXPECT_EQ(query("SELECT count(*) FROM games"), "0");
}

}  // namespace
}  // namespace pellucor::test
