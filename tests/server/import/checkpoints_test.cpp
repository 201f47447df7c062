// Import batches and checkpoints against a real archive database: batch sizes, the commit that
// stores games and checkpoint row together, the checks of loading, the replay of saved batches
// against a source, and recovery after a process that was killed between batches.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "archive/handle.hpp"
#include "archive_service/read_models.hpp"
#include "import/batches.hpp"
#include "pgn/tokenizer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pellucor::import {
namespace {

namespace fs = std::filesystem;

// The test data file whose leading games each fixture test cuts off with checkpoint_first_games.
const fs::path kFlohr = fs::path(PELLUCOR_TEST_DATA) / "7z/src/games/flohr.pgn";

// The first `n` games of a PGN text.
std::string checkpoint_first_games(const std::string& text, std::size_t n) {
  // Counts "[Event " tags. When the (n+1)th tag is reached, the text before it is returned. For
  // example, n = 2 with tags at 0, 40 and 90 gives substr(0, 90). With n or fewer tags, the whole
  // text comes back.
  std::size_t count = 0;
  for (std::size_t at = text.find("[Event "); at != std::string::npos;
       at = text.find("[Event ", at + 1)) {
    if (count == n) return text.substr(0, at);
    ++count;
  }
  return text;
}

// Each test gets a new archive database in its own temporary folder and holds that archive's
// connection lock for its whole run.
class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = archive_service::open_archive_database(dir_ / "archive.sqlite3");
    ASSERT_TRUE(opened) << opened.error().message;
    handle_ = std::move(*opened);
    auto locked = handle_.connection->lock();
    ASSERT_TRUE(locked);
    // The lock is kept in an optional so that ResumesAfterAKilledProcess can release it for its
    // child process and take it again afterwards.
    locked_.emplace(std::move(*locked));
  }
  archive::Connection& db() { return locked_->connection(); }
  // Stored games and checkpoint rows are counted separately so tests can check that a commit
  // writes both or neither.
  std::int64_t games() { return *db().query_int("SELECT COUNT(*) FROM games"); }
  std::int64_t rows() { return *db().query_int("SELECT COUNT(*) FROM automatic_import_batches"); }

  // Prepares and commits every batch of `text` for `job` from batch number `from` on.
  std::vector<Stats> import_all(const std::string& text, const std::string& job,
                                std::uint64_t from = 0, pgn::PgnReader* use = nullptr) {
    // `own` is built even when `use` is given. The caller's reader lets the import go on from
    // where a replay of saved batches stopped.
    auto own = pgn::PgnReader::borrowing(text);
    pgn::PgnReader& reader = use ? *use : own;
    std::vector<Stats> committed;
    // Batch numbers run on without gaps from `from`, which load_saved_batches requires when it
    // reads them back.
    for (std::uint64_t number = from;; ++number) {
      auto batch = prepare_pgn_batch(reader);
      EXPECT_TRUE(batch) << batch.error();
      // A batch that consumed no games means the source is exhausted. A preparation error also
      // ends the loop.
      if (!batch || batch->consumed == 0) break;
      auto stats = commit_import_batch(db(), job, number, *batch);
      EXPECT_TRUE(stats) << stats.error().message;
      // Stops at the first refused commit and returns only the batches committed before it.
      if (!stats) break;
      committed.push_back(*stats);
    }
    return committed;
  }

  // Members are destroyed in reverse order, so the lock goes before the handle and the handle
  // before the temporary folder.
  test::TempDir dir_{"checkpoints"};
  archive::ArchiveHandle handle_;
  std::optional<archive::ArchiveConnection::Locked> locked_;
};

TEST_F(Checkpoints, BatchesOfAtMost128WithCountersThatAddUp) {
  // 132 games in all: 128 fill the first batch, leaving 2 Flohr games plus the two handmade ones
  // for the second.
  const std::string text = checkpoint_first_games(test::read_file(kFlohr), 130) +
                           "\n[Event \"short\"]\n\n1. e4 e5 *\n\n[Event \"illegal\"]\n\n1. e5 *\n";
  const auto committed = import_all(text, "job-a");
  ASSERT_EQ(committed.size(), 2u);
  EXPECT_EQ(stats_sum(committed[0]), 128u);
  // 2 + 1 + 1 = 4 games, the ones left after the first batch.
  EXPECT_EQ(committed[1], (Stats{.imported = 2, .failed = 1, .discarded = 1}));
  const std::uint64_t stored = committed[0].imported + committed[1].imported;
  EXPECT_EQ(committed[0].imported + committed[0].duplicates + committed[0].discarded, 128u);
  EXPECT_EQ(games(), static_cast<std::int64_t>(stored));
  EXPECT_EQ(rows(), 2);

  // The same games again under another job: duplicates, nothing stored.
  const auto again = import_all(text, "job-b");
  ASSERT_EQ(again.size(), 2u);
  // Every game that job-a stored or already found is now a duplicate.
  EXPECT_EQ(again[0].duplicates, committed[0].imported + committed[0].duplicates);
  EXPECT_EQ(again[0].imported, 0u);
  EXPECT_EQ(games(), static_cast<std::int64_t>(stored));

  // A batch committed twice answers its stored counters and imports nothing.
  const std::string more = checkpoint_first_games(test::read_file(kFlohr), 300);
  auto reader = pgn::PgnReader::borrowing(more);
  for (int i = 0; i < 2; ++i) (void)prepare_pgn_batch(reader);
  // This third batch holds games 256 to 299 of the 300-game text, not the four games of job-a's
  // batch 1. So the answer below can only come from the stored row.
  auto third = prepare_pgn_batch(reader);
  ASSERT_TRUE(third);
  const auto repeated = commit_import_batch(db(), "job-a", 1, *third);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, committed[1]);
  EXPECT_EQ(games(), static_cast<std::int64_t>(stored));

  EXPECT_EQ(sum_saved_batches(db(), "job-a"), committed[0] + committed[1]);
  // An unknown job is not an error: zero counters and an empty list.
  EXPECT_EQ(sum_saved_batches(db(), "nothing"), Stats{});
  EXPECT_EQ(load_saved_batches(db(), "nothing")->size(), 0u);
}

TEST_F(Checkpoints, CommitRefusesCountersThatDoNotMatchTheGamesConsumed) {
  // The reader borrows the text: it must outlive the reader.
  const std::string text = checkpoint_first_games(test::read_file(kFlohr), 3);
  auto reader = pgn::PgnReader::borrowing(text);
  auto batch = prepare_pgn_batch(reader);
  ASSERT_TRUE(batch);
  // The three games are counted in the batch's stats, but consumed now claims five.
  batch->consumed = 5;  // two games more than the counters account for
  const auto refused = commit_import_batch(db(), "job", 0, *batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, errors::Code::archive_failed);
  // Games and checkpoint row go in one commit, so the refusal leaves both tables empty.
  EXPECT_EQ(games(), 0);
  EXPECT_EQ(rows(), 0);
}

TEST_F(Checkpoints, LoadingChecksNumberingAndSizes) {
  // Nothing has been committed yet, so the checkpoint table does not exist until it is created
  // here.
  ASSERT_TRUE(db().execute(kCreateCheckpointTable));
  const std::string ok = serialize_import_stats(Stats{.imported = 128});
  const auto insert = [&](const std::string& job, int batch, const std::string& stats) {
    auto statement = db().prepare("INSERT INTO automatic_import_batches VALUES(?1,?2,?3)");
    ASSERT_TRUE(statement && statement->bind(1, job) && statement->bind(2, std::int64_t{batch}) &&
                statement->bind(3, stats) && statement->run());
  };
  insert("gap", 0, ok);
  insert("gap", 1, ok);
  insert("gap", 3, ok);
  insert("late", 1, ok);
  insert("late", 2, ok);
  insert("zero", 0, serialize_import_stats(Stats{}));
  // 100 + 29 = 129 games, one more than a batch may hold. "zero", with 0 games, is refused as
  // well.
  insert("big", 0, serialize_import_stats(Stats{.imported = 100, .failed = 29}));
  // An object without the other counters is rejected as invalid JSON.
  insert("bad", 0, "{\"imported\":1}");
  insert("array", 0, "[1,2,3,4,5]");
  struct Case {
    const char* job;
    std::string_view message;
  };
  // "gap" lacks batch 2 and "late" lacks batch 0. Both report the same missing-batch message.
  const Case cases[] = {{"gap", kMissingBatch},
                        {"late", kMissingBatch},
                        {"zero", kInvalidCheckpointSize},
                        {"big", kInvalidCheckpointSize},
                        {"bad", "Invalid archive JSON"}};
  for (const auto& c : cases) {
    const auto loaded = load_saved_batches(db(), c.job);
    ASSERT_FALSE(loaded) << c.job;
    EXPECT_EQ(loaded.error().message, c.message) << c.job;
  }
  const auto array = load_saved_batches(db(), "array");
  ASSERT_TRUE(array);
  // The array form fills the counters in field order. Its 15 games lie within 1 to 128, so it
  // loads.
  EXPECT_EQ((*array)[0], (Stats{1, 2, 3, 4, 5}));
  EXPECT_EQ(sum_saved_batches(db(), "bad").error().message, "Invalid archive JSON");
}

TEST(Replay, SavedBatchesAgainstSources) {
  const auto games = [](int n) {
    std::string text;
    // Games without tag pairs, each a single move and result, so the size of the source is exactly
    // n games.
    for (int i = 0; i < n; ++i) text += "1. e4 *\n\n";
    return text;
  };
  const Stats full{.imported = 128};
  // 3 + 2 = 5 games, a short final batch.
  const Stats five{.imported = 3, .failed = 2};
  struct Case {
    const char* what;
    std::vector<Stats> saved;
    int source_games;
    std::uint64_t count;          // when no error
    std::string_view error = {};  // else
  };
  // 128 + 128 + 5 = 261 matches the source exactly. With 300 games, more follow the short batch.
  // 200 games end inside the second batch. With 256 games, the two full batches use up the source,
  // so the third is left for a later source and the count is 2.
  const Case cases[] = {
      {"three batches end the source", {full, full, five}, 261, 3},
      {"short batch followed by more games", {full, full, five}, 300, 0, kPartialBatchNotAtEnd},
      {"source ends inside a batch", {full, full, five}, 200, 0, kSavedBatchExceedsSource},
      {"third batch belongs to the next source", {full, full, full}, 256, 2},
      {"invalid size", {Stats{}}, 10, 0, kInvalidSavedBatchSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = games(c.source_games);
    auto reader = pgn::PgnReader::borrowing(text);
    const auto replay = verify_saved_batches(c.saved, reader, always_my_turn());
    if (c.error.empty()) {
      ASSERT_TRUE(replay) << replay.error();
      EXPECT_EQ(replay->count, c.count);
    } else {
      ASSERT_FALSE(replay);
      EXPECT_EQ(replay.error(), c.error);
    }
  }
}

// A process commits some batches and is killed; a new one loads the checkpoint, skips the
// committed games and imports the rest: every game once.
TEST_F(Checkpoints, ResumesAfterAKilledProcess) {
  // 600 games make four full batches of 128 and a last one of 88.
  const std::string text = checkpoint_first_games(test::read_file(kFlohr), 600);
  // Releases the lock so the child process can take it.
  locked_.reset();
  const int status = test::in_child_process([&] {
    auto child = archive_service::open_archive_database(dir_ / "archive.sqlite3");
    if (!child) return 1;
    auto locked = child->connection->lock();
    if (!locked) return 2;
    auto reader = pgn::PgnReader::borrowing(text);
    // The child commits batches 0 to 2, 384 games.
    for (std::uint64_t number = 0; number < 3; ++number) {
      auto batch = prepare_pgn_batch(reader);
      if (!batch || !commit_import_batch(locked->connection(), "job", number, *batch)) return 3;
    }
    // Half-way through the next batch's preparation.
    (void)prepare_pgn_batch(reader);
    ::kill(::getpid(), SIGKILL);
    // Reached only if the kill did not end the process.
    return 4;
  });
  // The status shows death by SIGKILL rather than any of the child's return codes 1 to 4.
  EXPECT_EQ(status, 128 + SIGKILL);
  auto locked = handle_.connection->lock();
  ASSERT_TRUE(locked);
  locked_.emplace(std::move(*locked));

  const auto saved = load_saved_batches(db(), "job");
  ASSERT_TRUE(saved);
  // Only the three committed batches have rows. The batch being prepared at the kill left nothing.
  ASSERT_EQ(saved->size(), 3u);
  auto reader = pgn::PgnReader::borrowing(text);
  // Replay moves this reader past the 384 committed games, so import_all can go on with it from
  // batch 3.
  const auto replay = verify_saved_batches(*saved, reader, always_my_turn());
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->count, 3u);
  // Commits batch 3 (128 games) and batch 4 (88 games).
  import_all(text, "job", replay->count, &reader);
  const auto total = sum_saved_batches(db(), "job");
  ASSERT_TRUE(total);
  EXPECT_EQ(stats_sum(*total), 600u);
  EXPECT_EQ(total->failed, 0u);
  // Every game once: what was stored is what the rows say was imported.
  EXPECT_EQ(games(), static_cast<std::int64_t>(total->imported));
  // Of the 600, at least 590 are new, and none failed.
  EXPECT_GE(total->imported, 590u);
  // Three rows from the child plus two from the resumed import.
  EXPECT_EQ(load_saved_batches(db(), "job")->size(), 5u);
}

}  // namespace
}  // namespace pellucor::import
